#!/usr/bin/env bash
# Checks that every C++ source under src/ and tests/ is as .clang-format writes it, and names the files
# that are not (mend them with: clang-format-14 -i <file>).
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="${CLANG_FORMAT:-clang-format-14}"
command -v "$formatter" >/dev/null || { echo "check-format: $formatter not found" >&2; exit 1; }
mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 2>/dev/null ||
  find src tests -name '*.cpp' -o -name '*.hpp')
mapfile -t differ < <(printf '%s\0' "${sources[@]}" | xargs -0 -P "$(nproc)" -n 16 bash -c '
  for f in "$@"; do [ ! -f "$f" ] || "$0" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$formatter" | sort)
if [ ${#differ[@]} -gt 0 ]; then
  echo "these files differ from .clang-format (${#differ[@]}):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "check-format: ${#sources[@]} files as .clang-format writes them"
