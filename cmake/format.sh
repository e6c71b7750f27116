#!/usr/bin/env bash
# format.sh <clang-format> <arguments...>: runs clang-format with the arguments on our own
# sources. The list is made when it runs (tracked files and new ones, never ignored ones), so
# that the build itself globs nothing and a build with nothing to do plans nothing.
set -eu
clang_format=$1
shift
git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' |
  while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done |
  xargs -0 -r "$clang_format" "$@"
