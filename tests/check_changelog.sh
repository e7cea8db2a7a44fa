#!/usr/bin/env bash
# Usage: check_changelog.sh CMAKE SOURCE-DIR CXX-COMPILER
# The newest entry of debian/changelog gives the version and the release
# date. This configures a copy of the source whose newest entry is given
# in turn each version and time below: a Debian version of any form (a
# revision, an NMU's or a binNMU's suffix, a release's suffix, an epoch)
# gives the dotted numbers it starts with as the project's version, and
# the program builds; the day written dates the man page. A version that
# does not start with dotted numbers stops the configure, naming it. And
# changelog_date.cmake refuses a day that does not exist and the wrong
# weekday, naming them; last, it checks the source's own changelog.
set -euo pipefail

cmake=$1
source=$2
compiler=$3
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cp -r "$source/CMakeLists.txt" "$source/main.cpp" "$source/get_biggest.h" "$source/cmake" "$source/doc" \
    "$source/debian" "$work/src"
changelog=$work/src/debian/changelog

failed=0
fail() {
    echo "changelog: $version, \"$time\": $1 (exited $status):" >&2
    cat "$work/log" >&2
    failed=1
}
# version | time | the project's version and the man page's date; or
# "refused" or "no real time", and what the message must say
while IFS='|' read -r version time expected; do
    sed -i "1s/([^)]*)/($version)/; 0,/^\( -- .*>  \).*/s//\1$time/" "$changelog"
    status=0
    if [[ $expected == "no real time: "* ]]; then
        "$cmake" -DCHANGELOG="$changelog" -P "$here/changelog_date.cmake" >"$work/log" 2>&1 || status=$?
        message=$(tr -s ' \n' '  ' <"$work/log")
        if ((status == 0)) || [[ $message != *"${expected#no real time: }"* ]]; then
            fail "was not refused with \"${expected#no real time: }\""
        fi
        continue
    fi
    # One build folder for all: the version and the date are read at every configure.
    rm -f "$work/build/biggest.1"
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
    elif ! "$cmake" -DCHANGELOG="$changelog" -P "$here/changelog_date.cmake" >"$work/log" 2>&1; then
        status=1 && fail "is taken for no real time"
    elif [[ $version != 1.4.0 ]] && ! "$cmake" --build "$work/build" >"$work/log" 2>&1; then
        fail "does not build"
    fi
done <<'ENTRIES'
1.4.0|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0|Tue, 1 Dec 2026 23:59:59 +0000|1.4.0 2026-12-01
1.4.0|Mon, 21 Dec 2026 00:30:00 +0100|1.4.0 2026-12-21
1.4.0|Sun, 20 Dec 2026 23:30:00 -0100|1.4.0 2026-12-20
1.4.0|Thu, 29 Feb 2024 12:00:00 +0000|1.4.0 2024-02-29
1.4.0|Sat, 1 Jan 2000 00:00:00 +0000|1.4.0 2000-01-01
1.4.0-1|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0+nmu1|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0+b1|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
1.4.0~deb12+b1|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
2:1.4.0-3|Mon, 21 Dec 2026 07:00:00 +0000|1.4.0 2026-12-21
10.20.300~deb13+b2|Mon, 21 Dec 2026 07:00:00 +0000|10.20.300 2026-12-21
1.4.0|Mon, 29 Feb 2027 12:00:00 +0000|no real time: dated "Mon, 29 Feb 2027 12:00:00 +0000", which is no real time
1.4.0|Mon, 30 Feb 2026 12:00:00 +0000|no real time: dated "Mon, 30 Feb 2026 12:00:00 +0000", which is no real time
1.4.0|Tue, 21 Dec 2026 07:00:00 +0000|no real time: dated "Tue, 21 Dec 2026 07:00:00 +0000", which is no real time
1.4.0|Mon, 21 Dec 2026 24:00:00 +0000|no real time: dated "Mon, 21 Dec 2026 24:00:00 +0000", which is no real time
1.4.0|Mon, 21 Dek 2026 07:00:00 +0000|refused: 1.4.0 is not dated in the form "Mon, 21 Dec 2026 07:00:00 +0000"
v1.4.0|Mon, 21 Dec 2026 07:00:00 +0000|refused: the newest version, v1.4.0, does not start with a version
1.4.0a|Mon, 21 Dec 2026 07:00:00 +0000|refused: the newest version, 1.4.0a, does not start with a version
1.x-1|Mon, 21 Dec 2026 07:00:00 +0000|refused: the newest version, 1.x-1, does not start with a version
ENTRIES

status=0
"$cmake" -DCHANGELOG="$source/debian/changelog" -P "$here/changelog_date.cmake" >"$work/log" 2>&1 || status=$?
((status == 0)) || { version=source time=debian/changelog && fail "is dated at no real time"; }
exit "$failed"
