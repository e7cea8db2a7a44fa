#!/usr/bin/env bash
# Usage: check_hardening.sh READELF PROGRAM
# Fails unless PROGRAM is position-independent, has full RELRO (a GNU_RELRO
# segment and BIND_NOW) and a stack that is not executable.
set -euo pipefail

readelf=$1
program=$2
header=$("$readelf" -hW "$program")
segments=$("$readelf" -lW "$program")
dynamic=$("$readelf" -dW "$program")

failed=0
problem() {
    echo "hardening: $program: $1" >&2
    failed=1
}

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

exit "$failed"
