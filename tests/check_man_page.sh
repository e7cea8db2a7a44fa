#!/usr/bin/env bash
# Usage: check_man_page.sh GROFF MAN-PAGE
# Fails when groff has any warning about the man page.
set -euo pipefail

warnings=$("$1" -man -ww -z "$2" 2>&1)
if [[ -n $warnings ]]; then
    printf '%s\n' "$warnings" >&2
    exit 1
fi
