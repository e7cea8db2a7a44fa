#!/usr/bin/env bash
# Usage: check_install.sh CMAKE BUILD-DIR CONFIG READELF VERSION [EMULATOR...]
# Installs the build, stripped, into a fresh prefix and checks what lands
# there: the program, which runs (under EMULATOR, when given) and has no
# symbol table left, and its man page, which names VERSION; and
# nothing else.
set -euo pipefail

cmake=$1
build=$2
config=$3
readelf=$4
version=$5
emulator=("${@:6}")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --config "$config" --strip --prefix "$prefix" >/dev/null

installed=$(cd "$prefix" && find . -type f | sort)
expected=$'./bin/biggest\n./share/man/man1/biggest.1'
if [[ $installed != "$expected" ]]; then
    printf 'install: expected\n%s\nbut the prefix holds\n%s\n' "$expected" "$installed" >&2
    exit 1
fi

status=0
"${emulator[@]}" "$prefix/bin/biggest" >"$prefix/out" 2>"$prefix/err" || status=$?
if [[ $status != 0 ]] || ! cmp -s "$prefix/out" <(printf '21\n') || [[ -s $prefix/err ]]; then
    echo "install: the installed biggest exited $status and wrote:" >&2
    od -c "$prefix/out" "$prefix/err" >&2
    exit 1
fi

if "$readelf" -SW "$prefix/bin/biggest" | grep -qF '.symtab'; then
    echo "install: --strip left the symbol table in bin/biggest" >&2
    exit 1
fi

title=$(head -n 1 "$prefix/share/man/man1/biggest.1")
if [[ $title != ".TH BIGGEST 1 "*" \"biggest $version\" "* ]]; then
    echo "install: the man page does not name version $version: $title" >&2
    exit 1
fi
