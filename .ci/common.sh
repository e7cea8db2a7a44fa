# What the CI scripts share: sourced by them, not run.
ci_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The Debian archives that the roots of each release are made from, and
# that the release's versions are read from; BIGGEST_MIRROR and
# BIGGEST_SECURITY_MIRROR name others.
mirror=${BIGGEST_MIRROR:-http://deb.debian.org/debian}
security_mirror=${BIGGEST_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

# The codenames that .ci/roles gives role $1.
role() {
    awk -v role="$1" '!/^[[:space:]]*(#|$)/ && $1 == role { $1 = ""; print substr($0, 2); found = 1 }
        END { exit !found }' "$ci_dir/roles"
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

# The qemu-user program of Debian architecture $1, from .ci/architectures.
qemu_for() {
    awk -v arch="$1" '!/^[[:space:]]*(#|$)/ && $1 == arch { print $3; found = 1 } END { exit !found }' \
        "$ci_dir/architectures"
}
