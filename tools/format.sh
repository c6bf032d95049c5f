#!/usr/bin/env bash
# Formats the C++ sources with the tree's .clang-format; --check only reports
# the files that differ and fails if there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
[ "${1:-}" = "--check" ] && mode=(--dry-run --Werror)
find bench fuzz platform src tests tools -name '*.cpp' -o -name '*.h' | sort |
  xargs -n 40 "${CLANG_FORMAT:-clang-format}" --style=file "${mode[@]}"
