#!/usr/bin/env bash
# Usage: check_changelog_date.sh CMAKE SOURCE-DIR CXX-COMPILER
# Configures a copy of the source whose newest changelog entry is given in
# turn each version and time below. A Debian version of any form (with a
# revision, an NMU's or a binNMU's suffix, a release's suffix) is taken
# with the dotted numbers it starts with as the project's version, and the
# program builds; a real time dates the man page on its local day. A
# version that does not start with dotted numbers, a day that does not
# exist and the wrong day of the week stop the configure with a message
# that names them.
set -euo pipefail

cmake=$1
source=$2
compiler=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cp -r "$source/CMakeLists.txt" "$source/main.cpp" "$source/doc" "$source/debian" "$work/src"

failed=0
fail() {
    echo "changelog: $version, \"$time\": $1 (configure exited $status):" >&2
    cat "$work/log" >&2
    failed=1
}
# version | time | the project's version and the man page's date; or
# "refused", and what the configure's message must say
while IFS='|' read -r version time expected; do
    sed -i "1s/([^)]*)/($version)/; 0,/^\( -- .*>  \).*/s//\1$time/" "$work/src/debian/changelog"
    # One build folder for all, as its cache holds nothing that the
    # changelog gives: the version and the date are read at every configure.
    rm -f "$work/build/biggest.1"
    status=0
    "$cmake" -S "$work/src" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$compiler" \
        >"$work/log" 2>&1 || status=$?
    message=$(tr -s ' \n' '  ' <"$work/log")
    if [[ $expected == refused* ]]; then
        if ((status == 0)) || [[ $message != *"${expected#refused: }"* ]]; then
            fail "was not refused with \"${expected#refused: }\""
        fi
    elif ((status != 0)); then
        fail "was refused"
    elif ! head -n 1 "$work/build/biggest.1" | grep -qF " ${expected#* } \"biggest ${expected%% *}\""; then
        fail "gives the man page's title $(head -n 1 "$work/build/biggest.1"), not $expected"
    elif [[ $version != 1.4.0 ]] && ! "$cmake" --build "$work/build" >"$work/log" 2>&1; then
        fail "does not build"
    fi
done <<'ENTRIES'
1.4.0|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0|Tue, 1 Dec 2026 23:59:59 +0000|1.4.0 2026-12-01
1.4.0|Mon, 21 Dec 2026 00:30:00 +0100|1.4.0 2026-12-21
1.4.0|Sun, 20 Dec 2026 23:30:00 -0100|1.4.0 2026-12-20
1.4.0-1|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0+nmu1|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0+b1|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0~deb12+b1|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
2:1.4.0-3|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0|Mon, 29 Feb 2027 12:00:00 +0000|refused: dated "Mon, 29 Feb 2027 12:00:00 +0000", which is no real time
1.4.0|Mon, 30 Feb 2026 12:00:00 +0000|refused: dated "Mon, 30 Feb 2026 12:00:00 +0000", which is no real time
1.4.0|Tue, 21 Dec 2026 07:00:00 +0000|refused: dated "Tue, 21 Dec 2026 07:00:00 +0000", which is no real time
v1.4.0|Mon, 21 Dec 2026 07:00:00 +0000|refused: version 'v1.4.0' is invalid
1.4.0a|Mon, 21 Dec 2026 07:00:00 +0000|refused: the newest version, 1.4.0a, does not start with a version
1.x-1|Mon, 21 Dec 2026 07:00:00 +0000|refused: the newest version, 1.x-1, does not start with a version
ENTRIES
exit "$failed"
