#!/usr/bin/env bash
# Usage: check_linkage.sh CMAKE SOURCE-DIR CXX-COMPILER
# The linkage follows the configure that a build folder is given, every
# time: a folder configured Release, then Debug, then Release again, links
# at each step as a fresh folder of that build type does.
set -euo pipefail

cmake=$1
source=$2
compiler=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

linkage() { # build folder, then the configure's options
    local build=$1
    shift
    "$cmake" -S "$source" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$compiler" "$@" >"$work/log" 2>&1 ||
        { cat "$work/log" >&2 && exit 1; }
    sed -n 's/^-- biggest: linking //p' "$work/log"
}

fresh_release=$(linkage "$work/fresh-release" -DCMAKE_BUILD_TYPE=Release)
fresh_debug=$(linkage "$work/fresh-debug" -DCMAKE_BUILD_TYPE=Debug)
failed=0
for type in Release Debug Release Debug; do
    got=$(linkage "$work/reconfigured" -DCMAKE_BUILD_TYPE=$type)
    if [[ $type == Release ]]; then expected=$fresh_release; else expected=$fresh_debug; fi
    if [[ $got != "$expected" ]]; then
        echo "linkage: reconfigured $type, the folder links $got; a fresh one links $expected" >&2
        failed=1
    fi
done
echo "linkage: Release links $fresh_release, Debug $fresh_debug, fresh or reconfigured"
exit "$failed"
