#!/usr/bin/env bash
# Usage: check_install.sh CMAKE BUILD-DIR CONFIG SOURCE-DIR
# Installs the build into a fresh prefix and checks what lands there: the
# program, which runs, and its man page, and nothing else.
set -euo pipefail

cmake=$1
build=$2
config=$3
source=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --config "$config" --prefix "$prefix" >/dev/null

installed=$(cd "$prefix" && find . -type f | sort)
expected=$'./bin/biggest\n./share/man/man1/biggest.1'
if [[ $installed != "$expected" ]]; then
    printf 'install: expected\n%s\nbut the prefix holds\n%s\n' "$expected" "$installed" >&2
    exit 1
fi

status=0
"$prefix/bin/biggest" >"$prefix/out" 2>"$prefix/err" || status=$?
if [[ $status != 0 ]] || ! cmp -s "$prefix/out" <(printf '21\n') || [[ -s $prefix/err ]]; then
    echo "install: the installed biggest exited $status and wrote:" >&2
    od -c "$prefix/out" "$prefix/err" >&2
    exit 1
fi

cmp "$prefix/share/man/man1/biggest.1" "$source/doc/biggest.1"
