#!/usr/bin/env bash
# Formats every C++ file of the tree with clang-format, or with --check only reports (and fails on)
# files whose formatting differs.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
