#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from what clang-format (the root
# .clang-format) makes of it; lists the files and the places.
#   scripts/check_format.sh          check
#   scripts/check_format.sh --fix    format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run -Werror)
[ "${1:-}" = --fix ] && mode=(-i)
# Sources and headers only: the .inc data tables keep the layout of their columns.
mapfile -d '' files < <(git ls-files -z -- app platform imaging cli tests bench fuzz |
  grep -zE '\.(cpp|h)$')
[ ${#files[@]} -gt 0 ] || exit 0
clang-format "${mode[@]}" "${files[@]}"
