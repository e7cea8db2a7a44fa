#!/usr/bin/env bash
# Usage: check_hardening.sh READELF PROGRAM OBJECT LINKAGE BRANCH-PROTECTION
# Fails unless PROGRAM is linked as LINKAGE says (static-pie: it needs no
# shared library and no loader; static-runtimes: it needs glibc's libraries
# alone, libstdc++ and libgcc being linked in), is position-independent,
# has full RELRO (a GNU_RELRO segment and BIND_NOW) and a stack that is not
# executable; and, on AArch64 where BRANCH-PROTECTION is "required" (the
# compiler was asked for it), unless OBJECT, the program's own code, is
# marked for branch target identification (BTI) and pointer authentication
# (PAC): in its GNU property note, or, from GCC 16 on, in its build
# attributes (.ARM.attributes), which the link turns into the note.
# PROGRAM's note says so only when every object linked into it does: Debian
# 12's C and C++ runtimes for arm64 are not marked, so that is only reported.
set -euo pipefail

readelf=$1
program=$2
object=$3
linkage=$4
branch_protection=$5
header=$("$readelf" -hW "$program")
segments=$("$readelf" -lW "$program")
dynamic=$("$readelf" -dW "$program")

failed=0
problem() {
    echo "hardening: $program: $1" >&2
    failed=1
}

needed=$(sed -nE 's/.*\(NEEDED\).*\[(.+)\]$/\1/p' <<<"$dynamic")
case $linkage in
static-pie)
    [[ -z $needed ]] || problem "a static PIE that needs shared libraries: "$needed
    ! grep -qE '^ *INTERP ' <<<"$segments" || problem "a static PIE that names a dynamic loader"
    ;;
static-runtimes)
    for library in $needed; do
        [[ $library =~ ^(libc\.so\.6|ld[-a-z0-9_]*\.so\.[0-9]+)$ ]] ||
            problem "needs $library, but only glibc's libraries should be left to load"
    done
    ;;
dynamic) ;;
*) problem "no such linkage: $linkage" ;;
esac
grep -qE '^ *Type: +DYN ' <<<"$header" || problem "not position-independent (ELF type is not DYN)"
grep -qE '\(FLAGS_1\) .*\bPIE\b' <<<"$dynamic" || problem "not marked PIE in DT_FLAGS_1"
grep -qE '^ *GNU_RELRO ' <<<"$segments" || problem "no GNU_RELRO segment"
grep -qE '\(FLAGS\) .*\bBIND_NOW\b|\(FLAGS_1\) .*\bNOW\b' <<<"$dynamic" ||
    problem "not linked with BIND_NOW, so RELRO is only partial"
stack_flags=$(awk '$1 == "GNU_STACK" { print $7 }' <<<"$segments")
case $stack_flags in
"") problem "no GNU_STACK segment, so the stack is executable" ;;
*E*) problem "executable stack (GNU_STACK flags $stack_flags)" ;;
esac

aarch64_features() {
    "$readelf" -nW "$1" | sed -nE 's/.*AArch64 feature: //p'
    "$readelf" -AW "$1" | sed -nE 's/^ *Tag_Feature_([A-Z]+):[[:space:]]+1 .*/\1/p'
}
machine=$(sed -nE 's/^ *Machine: +//p' <<<"$header")
if [[ $machine == AArch64 && $branch_protection != required ]]; then
    echo "hardening: $program: branch protection was not asked for, and is not checked"
elif [[ $machine == AArch64 ]]; then
    compiled=$(aarch64_features "$object")
    linked=$(aarch64_features "$program")
    for feature in BTI PAC; do
        grep -qE "\b$feature\b" <<<"$compiled" ||
            problem "$object: not marked for $feature (AArch64 features: $(echo ${compiled:-none}))"
        grep -qE "\b$feature\b" <<<"$linked" ||
            echo "hardening: $program: no $feature in the GNU property note: an object linked into it is not marked"
    done
fi

exit "$failed"
