#!/usr/bin/env bash
# Usage: many_files_test.sh TAPSIFT MAKE_TAPFILE README MAN_PAGE
# Runs the README's many-files recipe (the code block after its marker line, unchanged) on six
# test files, one of them damaged: the five good ones get the same files as single runs of
# tapsift give, and the damaged one is named with tapsift's message and fails the whole.
# The man page shows the same recipe.
set -euo pipefail
tapsift=$(realpath "$1") make_tapfile=$2 readme=$3 man_page=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*" >&2; exit 1; }

recipe=$(awk '/many_files_test.sh runs the next code block/ { marked = 1; next }
              marked && /^```/ { if (inside) exit; inside = 1; next }
              inside { print }' "$readme")
case "$recipe" in
  *"xargs "*"-P 4"*) ;;
  *) fail "no xargs -P 4 recipe after the marker in $readme: $recipe" ;;
esac

# The man page's text with its escapes for - and \ undone holds each line of the recipe. (Not
# piped into grep -q: under pipefail, sed killed by SIGPIPE when grep stops early fails the test.)
man_text=$(sed -e 's/\\-/-/g' -e 's/\\e/\\/g' "$man_page")
while IFS= read -r line; do
  grep -qxF -- "$line" <<<"$man_text" ||
    fail "the man page does not show this line of the README's recipe: $line"
done <<<"$recipe"

# Six files, each storing its own test name; the sixth is cut short.
campaign="$tmp/campaign" ref="$tmp/ref"
mkdir -p "$campaign/sub" "$ref"
for i in 1 2 3 4 5 6; do
  dir=$campaign
  [ "$i" = 3 ] && dir=$campaign/sub  # the recipe finds files below the directory too
  "$make_tapfile" "$dir/run$i.hdf" --name "test$i" --seed "$i" --taps 16 --samples $((400 * i)) \
    >/dev/null
done
good=(run1 run2 sub/run3 run4 run5)
head -c 3000 "$campaign/run6.hdf" >"$tmp/cut" && mv "$tmp/cut" "$campaign/run6.hdf"

# What single runs write, one file at a time, in a directory of their own.
for f in "${good[@]}"; do
  mkdir -p "$ref/$f"
  cp "$campaign/$f.hdf" "$ref/$f/in.hdf"
  printf '%s\n' "$ref/$f/in.hdf" a s b | "$tapsift" >/dev/null
done
printf '%s\n' "$campaign/run6.hdf" a s b | "$tapsift" >/dev/null 2>"$tmp/damaged.err" &&
  fail "tapsift accepted the damaged file"
damaged_message=$(cat "$tmp/damaged.err")

status=0
(cd "$campaign" && PATH="${tapsift%/*}:$PATH" sh -c "$recipe") >"$tmp/out" 2>"$tmp/err" ||
  status=$?
[ "$status" = 123 ] || fail "the recipe ended with status $status, not 123 (one file failed)"
[ "$(cat "$tmp/err")" = "FAILED: ./run6.hdf: $damaged_message" ] ||
  fail "the damaged file was not reported as expected; standard error: $(cat "$tmp/err")"
expected_out=$(for f in "${good[@]}"; do echo "done: ./$f.hdf"; done | sort)
[ "$(sort "$tmp/out")" = "$expected_out" ] || fail "standard output: $(cat "$tmp/out")"

for i in 1 2 3 4 5; do
  f=${good[$((i - 1))]}
  dir=$(dirname "$campaign/$f")
  for ext in hed bin; do
    cmp "$dir/test$i.$ext" "$ref/$f/test$i.$ext" || fail "test$i.$ext differs from a single run"
  done
  [ -s "$campaign/$f.hdf.log" ] || fail "no console log for $f"
done
listing=$(cd "$campaign" && find . -type f | sort | tr '\n' ' ')
expected_listing="./run1.hdf ./run1.hdf.log ./run2.hdf ./run2.hdf.log ./run4.hdf ./run4.hdf.log \
./run5.hdf ./run5.hdf.log ./run6.hdf ./run6.hdf.log ./sub/run3.hdf ./sub/run3.hdf.log \
./sub/test3.bin ./sub/test3.hed ./test1.bin ./test1.hed ./test2.bin ./test2.hed ./test4.bin \
./test4.hed ./test5.bin ./test5.hed "
[ "$listing" = "$expected_listing" ] || fail "the campaign holds other files: $listing"
