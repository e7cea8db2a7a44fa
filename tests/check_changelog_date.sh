#!/usr/bin/env bash
# Usage: check_changelog_date.sh CMAKE SOURCE-DIR CXX-COMPILER
# Configures a copy of the source whose newest changelog entry is dated in
# turn with each time below, and checks that a real time is taken, with the
# man page dated on its day, and that a day that does not exist, or the
# wrong day of the week, stops the configure with a message naming it.
set -euo pipefail

cmake=$1
source=$2
compiler=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cp -r "$source/CMakeLists.txt" "$source/main.cpp" "$source/doc" "$source/debian" "$work/src"

failed=0
# time in the newest entry | the man page's date, or "refused"
while IFS='|' read -r time expected; do
    sed -i "0,/^\( -- .*>  \).*/s//\1$time/" "$work/src/debian/changelog"
    rm -rf "$work/build"
    status=0
    "$cmake" -S "$work/src" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$compiler" \
        >"$work/log" 2>&1 || status=$?
    if [[ $expected == refused ]]; then
        if ((status == 0)) || ! tr -s ' \n' '  ' <"$work/log" | grep -qF "dated \"$time\", which is no real time"; then
            echo "changelog: \"$time\" was not refused by name (configure exited $status):" >&2
            cat "$work/log" >&2
            failed=1
        fi
    elif ((status != 0)); then
        echo "changelog: \"$time\" was refused:" >&2
        cat "$work/log" >&2
        failed=1
    elif ! head -n 1 "$work/build/biggest.1" | grep -qF " $expected \""; then
        echo "changelog: \"$time\" dates the man page $(head -n 1 "$work/build/biggest.1")" >&2
        failed=1
    fi
done <<'TIMES'
Mon, 21 Dec 2026 07:00:00 +0000|2026-12-21
Tue, 1 Dec 2026 23:59:59 +0000|2026-12-01
Mon, 21 Dec 2026 00:30:00 +0100|2026-12-21
Sun, 20 Dec 2026 23:30:00 -0100|2026-12-20
Mon, 29 Feb 2027 12:00:00 +0000|refused
Mon, 30 Feb 2026 12:00:00 +0000|refused
Tue, 21 Dec 2026 07:00:00 +0000|refused
TIMES
exit "$failed"
