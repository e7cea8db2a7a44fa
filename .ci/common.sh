# What the CI scripts share: sourced by them, not run.
ci_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The Debian archives that the roots of each release are made from, and
# that the release's versions are read from; BIGGEST_MIRROR and
# BIGGEST_SECURITY_MIRROR name others.
mirror=${BIGGEST_MIRROR:-http://deb.debian.org/debian}
security_mirror=${BIGGEST_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

# The releases that .ci/releases lists, a line each: codename, number and
# architectures, oldest first.
releases() {
    grep -Ev '^[[:space:]]*(#|$)' "$ci_dir/releases"
}

# The codenames that .ci/roles gives role $1.
role() {
    awk -v role="$1" '!/^[[:space:]]*(#|$)/ && $1 == role { $1 = ""; print substr($0, 2); found = 1 }
        END { exit !found }' "$ci_dir/roles"
}

# Whether .ci/workarounds applies workaround $1 to release $2.
workaround() {
    awk -v name="$1" -v codename="$2" '!/^[[:space:]]*(#|$)/ && $1 == name {
        n = split($2, applies, ","); for (i = 1; i <= n; i++) if (applies[i] == "*" || applies[i] == codename) found = 1 }
        END { exit !found }' "$ci_dir/workarounds"
}

# The portable binaries' release, and the architectures that .ci/portable
# lists, on one line.
portable() {
    echo "$(role portable) $(grep -Ev '^[[:space:]]*(#|$)' "$ci_dir/portable")"
}

# The sources of release $1, a line each: its main, updates and security
# archives.
release_sources() {
    printf 'deb %s\n' "$mirror $1 main" "$mirror $1-updates main" "$security_mirror $1-security main"
}

# The README's command that ends with $1.
readme_command() {
    grep -E "^cmake -S \. -B build && .*$1\$" "$ci_dir/../README.md" | head -n 1
}

# The shell steps of the README's section whose heading line is $1, its
# ```sh blocks in turn, with the repository's address $2 for the project's
# and no sudo, as a user who is root runs them.
readme_steps() {
    awk -v heading="$1" '
        fenced && /^```$/ { fenced = 0; next }
        fenced { if (shell) print; next }
        /^```/ { fenced = 1; shell = (section && $0 == "```sh"); next }
        /^#/ { section = ($0 == heading) }
    ' "$ci_dir/../README.md" |
        sed -e "s|https://apt\.biggest\.invalid/|$2|g" -e 's/\<sudo //g'
}

# A signing key made for a check, named $1, in GNUPGHOME, expiring in a
# day: its fingerprint.
make_key() {
    gpg --batch --passphrase '' --quick-gen-key "$1" ed25519 sign 1d 2>/dev/null
    gpg --batch --list-secret-keys --with-colons "$1" 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }'
}

# The port that a server of a check, process $3, bound on 127.0.0.1 (port
# 0: it takes a free one itself), once its log $1 says so in a line that
# the extended regular expression $2 matches, with the port as its last
# number; fails when the server ends, or says nothing in 30 seconds.
port_of() { # log pattern pid
    local i port
    for ((i = 0; i < 150; i++)); do
        if port=$(grep -m 1 -oE "$2" "$1" | grep -oE '[0-9]+$'); then
            echo "$port"
            return 0
        fi
        kill -0 "$3" 2>/dev/null || break
        sleep 0.2
    done
    echo "the server that logs to $1 did not come up: $(tail -n 5 "$1")" >&2
    return 1
}

step() { printf '\n==> %s\n' "$*"; }

# The facts of Debian architecture $1 that .ci/architectures gives: its
# machine as `uname -m` names it, its qemu-user program, its image's
# platform, and all three as DEBIAN:MACHINE:QEMU for build-portable.
architecture_fact() {
    awk -v arch="$1" -v field="$2" '!/^[[:space:]]*(#|$)/ && $1 == arch { print $field; found = 1 }
        END { exit !found }' "$ci_dir/architectures"
}
machine_of() { architecture_fact "$1" 2; }
qemu_for() { architecture_fact "$1" 3; }
triple_of() { echo "$1:$(machine_of "$1"):$(qemu_for "$1")"; }

# mmdebstrap in a mount namespace of its own: the mounts it makes in its
# root end with it, however it ends.
mmdebstrap_unshared() {
    unshare --mount --propagation private mmdebstrap "$@"
}

# The processes below process $1, deepest first, but the subshell that
# lists them.
descendants() {
    local child
    for child in $(pgrep -P "$1"); do
        [[ $child != "$BASHPID" ]] || continue
        descendants "$child"
        echo "$child"
    done
}

# A signal ends the script through its EXIT trap, which stops the rest; a
# second signal, as mmdebstrap sends its process group when it is stopped,
# no longer cuts that trap short.
exit_on_signals() {
    trap 'trap "" INT TERM HUP; exit 1' INT TERM HUP
}

# Stops every process that this script started and that still runs: TERM,
# on which sbuild cleans up, then after 30 seconds KILL; mmdebstrap's
# mounts go with its namespace (mmdebstrap_unshared). For a trap on EXIT, before the temporary folders go.
stop_started() {
    local left i
    # A signal while it stops them (mmdebstrap's, to its process group, or a
    # second from timeout) does not cut the stopping, or what follows, short.
    trap '' INT TERM HUP
    left=$(descendants $$)
    [[ -n $left ]] || return 0
    # shellcheck disable=SC2086 # a list of process ids
    kill -TERM $left 2>/dev/null || true
    for ((i = 0; i < 30; i++)); do
        left=$(descendants $$)
        [[ -n $left ]] || break
        sleep 1
    done
    # shellcheck disable=SC2086 # a list of process ids
    [[ -z $left ]] || kill -KILL $left 2>/dev/null || true
    wait 2>/dev/null || true
}
