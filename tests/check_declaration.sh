#!/usr/bin/env bash
# Usage: check_declaration.sh CXX-COMPILER SOURCE-DIR
# main.cpp's getBiggest is the one that get_biggest.h declares, and the
# compiler holds them together: main.cpp compiles as it is, and a copy
# whose definition returns another type does not. (The linker would take
# the copy: the mangled name leaves the return type out.)
set -euo pipefail

compiler=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$source/main.cpp" "$source/get_biggest.h" "$work/"

compile() { "$compiler" -std=c++17 -fsyntax-only -I "$work" "$work/main.cpp" >"$work/log" 2>&1; }

if ! compile; then
    echo "declaration: main.cpp does not compile:" >&2
    cat "$work/log" >&2
    exit 1
fi
sed -i 's/^std::int32_t getBiggest(/std::int64_t getBiggest(/' "$work/main.cpp"
if cmp -s "$source/main.cpp" "$work/main.cpp"; then
    echo "declaration: main.cpp has no definition \"std::int32_t getBiggest(\" to change" >&2
    exit 1
fi
if compile; then
    echo "declaration: main.cpp still compiles with getBiggest returning std::int64_t," \
        "so it does not include the declaration of get_biggest.h" >&2
    exit 1
fi
echo "declaration: a getBiggest that returns another type than get_biggest.h's does not compile"
