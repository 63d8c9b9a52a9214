#!/usr/bin/env bash
# Usage: layout_test.sh SRC_DIR
# The rules of src/README.md that the compiler cannot see:
# - a folder's sources include only the folders below it in the table here (no import back up,
#   no circle);
# - only the boundary folders include system or library headers (an angle-bracket name with a
#   '.' or a '/', such as <unistd.h>, <sys/stat.h> or <mfhdf.h>); the others include the C++
#   standard library's headers only, and kernels/ the compiler's vector intrinsics.
# Unit tests (*_test.cpp) may include anything.
set -euo pipefail
src=$1

declare -A may_use=(
  [runtime]=""
  [kernels]="runtime"
  [statistics]="kernels runtime"
  [files]="runtime"
  [terminal]="runtime"
  [processes]="files terminal kernels runtime"
  [hdf4]="processes files kernels runtime"
  [formats]="files statistics runtime"
  [filenames]="files runtime"
  [hdfload]="hdf4 processes terminal files runtime"
  [report]="filenames hdfload formats processes terminal files statistics kernels runtime"
  [frontend]="report hdfload filenames hdf4 formats processes terminal files statistics kernels runtime"
)
boundary=" files terminal processes hdf4 formats "

failures=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}

for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [ -z "${may_use[$folder]+set}" ]; then
    fail "src/$folder/ is not in the layout's table (tests/shell/layout_test.sh, src/README.md)"
    continue
  fi
  allowed=" $folder ${may_use[$folder]} "
  for file in "$dir"*.cpp "$dir"*.hpp; do
    [ -e "$file" ] || continue
    case $file in *_test.cpp) continue ;; esac
    name=src/$folder/$(basename "$file")
    while IFS= read -r used; do
      [[ $allowed == *" $used "* ]] || fail "$name includes $used/, which $folder/ may not use"
    done < <(sed -n 's|^#include "\([a-z0-9_]*\)/.*|\1|p' "$file" | sort -u)
    [[ $boundary == *" $folder "* ]] && continue
    while IFS= read -r header; do
      case $header in
        *.h | */*)
          if [ "$folder" = kernels ] && [[ $header == *intrin.h ]]; then continue; fi
          fail "$name includes <$header>: only the boundary folders ($boundary) include system or library headers" ;;
      esac
    done < <(sed -n 's|^#include <\([^>]*\)>.*|\1|p' "$file")
  done
done
if [ "$failures" -ne 0 ]; then
  echo "$failures layout rule(s) broken" >&2
  exit 1
fi
