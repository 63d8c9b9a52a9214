#!/usr/bin/env bash
# Usage: many_files_test.sh TAPSIFT MAKE_TAPFILE README MAN_PAGE
# Runs the README's many-files recipes (the three code blocks after its marker line, unchanged:
# xargs, GNU parallel, a Slurm job array script) on six test files, two of them in one
# directory storing the same test name, one with the extension in capitals and one damaged:
# each good file gets the files a single dialog run gives it, named after the input; the
# damaged one is named with the dialog's message and its cause, and fails the whole. The xargs
# recipe always runs, and again with a mistyped option, which must fail before any file is
# written; GNU parallel only where it is installed; the Slurm script is
# submitted, then run by bash as Slurm runs each task of the array (the submit directory and the
# task's index set), and refuses a directory without files. The man page shows the same recipes.
set -euo pipefail
tapsift=$(realpath "$1") make_tapfile=$2 readme=$3 man_page=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*" >&2; exit 1; }

# The code blocks after the marker, each ending in a line "--8<--".
blocks=$(awk '/many_files_test.sh runs the next three code blocks/ { marked = 1; next }
              marked && /^```/ { inside = !inside; if (!inside) { print "--8<--"; if (++n == 3) exit } next }
              inside { print }' "$readme")
block() { awk -v k="$1" '/^--8<--$/ { ++n; next } n == k - 1 { print }' <<<"$blocks"; }
xargs_recipe=$(block 1) parallel_recipe=$(block 2) slurm_script=$(block 3)
case "$xargs_recipe" in *"xargs "*"--names=input"*) ;; *) fail "no xargs recipe: $xargs_recipe" ;; esac
case "$parallel_recipe" in *"parallel "*"--names=input"*) ;; *) fail "no parallel recipe" ;; esac
case "$slurm_script" in *"#SBATCH"*"--names=input"*) ;; *) fail "no Slurm script" ;; esac

# The man page's text with its escapes for - and \ undone holds each line of the recipes. (Not
# piped into grep -q: under pipefail, sed killed by SIGPIPE when grep stops early fails the test.)
man_text=$(sed -e 's/\\-/-/g' -e 's/\\e/\\/g' "$man_page")
while IFS= read -r line; do
  [ "$line" = "--8<--" ] && continue
  grep -qxF -- "$line" <<<"$man_text" ||
    fail "the man page does not show this line of the README's recipes: $line"
done <<<"$blocks"

# Six files; run1 and run2 store the same test name, run3 lies below, run6 is cut short.
campaign="$tmp/campaign" ref="$tmp/ref"
mkdir -p "$campaign/sub" "$ref"
for i in 1 2 3 4 5 6; do
  dir=$campaign name=test$i
  [ "$i" = 3 ] && dir=$campaign/sub
  [ "$i" = 2 ] && name=test1
  "$make_tapfile" "$dir/run$i.hdf" --name "$name" --seed "$i" --taps 16 --samples $((400 * i)) \
    >/dev/null
done
head -c 3000 "$campaign/run6.hdf" >"$tmp/cut" && mv "$tmp/cut" "$campaign/run6.hdf"

# What single dialog runs write, one file at a time, in a directory of their own.
good=(run1 run2 sub/run3 run4 run5)
for f in "${good[@]}"; do
  mkdir -p "$ref/$f"
  cp "$campaign/$f.hdf" "$ref/$f/in.hdf"
  printf '%s\n' "$ref/$f/in.hdf" a s b | "$tapsift" >/dev/null
done
printf '%s\n' "$campaign/run6.hdf" a s b | "$tapsift" >/dev/null 2>"$tmp/damaged.err" &&
  fail "tapsift accepted the damaged file"
# Every recipe takes any case of the extension.
mv "$campaign/run4.hdf" "$campaign/run4.HDF"
# The command line adds the cause to the dialog's message.
damaged_message="$(sed "s|$campaign/run6.hdf|./run6.hdf|g" "$tmp/damaged.err") (the file is \
damaged or truncated, or it is not an HDF4 file)"

# Checks the outputs of a recipe run in `work`: each good file's .hed and .bin (the names in
# $written, as the recipe's listing should hold them, prefix $2) equal the single run's.
check_outputs() {
  local work=$1 prefix=$2 listing=$3 f test
  for f in "${good[@]}"; do
    test=$(basename "$ref/$f"/*.hed .hed)
    for ext in hed bin; do
      cmp "$work/$f.$ext" "$ref/$f/$test.$ext" || fail "$f.$ext differs from a single run"
    done
  done
  local expected
  expected=$(for f in "${good[@]}"; do printf '%s%s.hed\n%s%s.bin\n' "$prefix" "$f" "$prefix" "$f"; done | sort)
  [ "$(sort <<<"$listing")" = "$expected" ] || fail "files listed as written: $listing"
}

run_recipe() {  # run_recipe NAME RECIPE: runs it in a fresh copy of the campaign
  rm -rf "$tmp/$1" && cp -r "$campaign" "$tmp/$1"
  status=0
  (cd "$tmp/$1" && PATH="${tapsift%/*}:$PATH" sh -c "$2") >"$tmp/$1.out" 2>"$tmp/$1.err" ||
    status=$?
}

# xargs, as written.
run_recipe xargs "$xargs_recipe"
[ "$status" = 123 ] || fail "xargs ended with status $status, not 123 (one file failed)"
[ "$(cat "$tmp/xargs.err")" = "tapsift: ./run6.hdf: $damaged_message" ] ||
  fail "xargs: the damaged file was not reported as expected: $(cat "$tmp/xargs.err")"
[ ! -s "$tmp/xargs.out" ] || fail "xargs: standard output: $(cat "$tmp/xargs.out")"
check_outputs "$tmp/xargs" ./ "$(cat "$tmp/xargs/written.txt")"
listing=$(cd "$tmp/xargs" && find . -type f | sort | tr '\n' ' ')
expected_listing="./run1.bin ./run1.hdf ./run1.hed ./run2.bin ./run2.hdf ./run2.hed ./run4.HDF \
./run4.bin ./run4.hed ./run5.bin ./run5.hdf ./run5.hed ./run6.hdf ./sub/run3.bin ./sub/run3.hdf \
./sub/run3.hed ./written.txt "
[ "$listing" = "$expected_listing" ] || fail "the campaign holds other files: $listing"

# A mistyped option fails loudly, before any file is written.
run_recipe mistyped "${xargs_recipe/--export=binary/--exprot=binary}"
[ "$status" = 123 ] || fail "a mistyped option ended with status $status, not 123"
grep -qxF "tapsift: unknown option '--exprot'" "$tmp/mistyped.err" ||
  fail "a mistyped option was not reported: $(cat "$tmp/mistyped.err")"
[ ! -s "$tmp/mistyped/written.txt" ] || fail "a mistyped option wrote files"
[ -z "$(cd "$tmp/mistyped" && find . -name '*.hed' -o -name '*.bin')" ] ||
  fail "a mistyped option wrote files"

# GNU parallel, where it is installed.
if command -v parallel >/dev/null && parallel --version 2>/dev/null | grep -q 'GNU parallel'; then
  run_recipe parallel "$parallel_recipe"
  [ "$status" = 1 ] || fail "parallel ended with status $status, not 1 (one file failed)"
  grep -qxF "tapsift: ./run6.hdf: $damaged_message" "$tmp/parallel.err" ||
    fail "parallel: the damaged file was not reported: $(cat "$tmp/parallel.err")"
  check_outputs "$tmp/parallel" ./ "$(cat "$tmp/parallel/written.txt")"
  [ "$(awk 'NR > 1 && $7 != 0' "$tmp/parallel/tapsift.joblog" | wc -l)" = 1 ] ||
    fail "parallel: the job log does not show one failed file"
else
  echo "GNU parallel is not installed: its recipe was not run"
fi

# The Slurm script as Slurm runs it: started by bash in the campaign's directory, it submits
# itself through sbatch (here a stand-in that keeps the script and its words as Slurm would,
# the submit directory among them); then each task of the array, with the variables Slurm
# sets. A file added after the submission moves no task onto another file.
mkdir -p "$tmp/bin"
cat >"$tmp/bin/sbatch" <<'EOF'
#!/bin/bash
printf '%s\n' "$PWD" >"$SBATCH_SPOOL/submit_dir"
while [[ $1 == -* ]]; do printf '%s\n' "$1" >>"$SBATCH_SPOOL/options"; shift; done
cp "$1" "$SBATCH_SPOOL/script" && shift
printf '%s\0' "$@" >"$SBATCH_SPOOL/words"
EOF
chmod +x "$tmp/bin/sbatch"
printf '%s\n' "$slurm_script" >"$tmp/tapsift-array.sh"
submit() {  # submit DIR: runs the script as a user would, there; sets status and spool
  spool="$tmp/spool.${1##*/}" status=0
  rm -rf "$spool" && mkdir "$spool"
  (cd "$1" && SBATCH_SPOOL="$spool" PATH="$tmp/bin:$PATH" bash "$tmp/tapsift-array.sh") \
    >"$spool.out" 2>"$spool.err" || status=$?
}

rm -rf "$tmp/slurm" && cp -r "$campaign" "$tmp/slurm"
submit "$tmp/slurm"
[ "$status" = 0 ] || fail "Slurm: the submission ended with status $status: $(cat "$spool.err")"
[ "$(cat "$spool/options")" = "--array=0-5%16" ] ||
  fail "Slurm: submitted with $(cat "$spool/options"), not one task per file"
[ "$(cat "$spool/submit_dir")" = "$tmp/slurm" ] || fail "Slurm: submitted from elsewhere"
mapfile -d '' -t words <"$spool/words"
[ "${#words[@]}" = 1 ] || fail "Slurm: the script was given ${#words[@]} words"
mapfile -d '' -t listed <"${words[0]}"
all_files=$(cd "$tmp/slurm" && find . -iname '*.hdf' | sort)
[ "$(printf '%s\n' "${listed[@]}" | sort)" = "$all_files" ] ||
  fail "Slurm: the list is not every file of the campaign: ${listed[*]}"

cp "$tmp/slurm/run1.hdf" "$tmp/slurm/run0.hdf"
for ((task = 0; task < 6; ++task)); do
  status=0
  (cd / && SLURM_SUBMIT_DIR="$tmp/slurm" SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_JOB_ID=7 \
    PATH="${tapsift%/*}:$PATH" bash "$spool/script" "${words[@]}") >"$tmp/slurm.$task.out" 2>&1 ||
    status=$?
  file=${listed[task]}
  if [ "$file" = ./run6.hdf ]; then
    [ "$status" = 1 ] || fail "Slurm: the damaged file's task ended with status $status"
    [ "$(cat "$tmp/slurm.$task.out")" = "tapsift: ./run6.hdf: $damaged_message" ] ||
      fail "Slurm: the damaged file's task wrote: $(cat "$tmp/slurm.$task.out")"
  else
    [ "$status" = 0 ] || fail "Slurm: task $task ($file) ended with status $status"
    [ "$(cat "$tmp/slurm.$task.out")" = "${file%.*}.hed
${file%.*}.bin" ] || fail "Slurm: task $task ($file) wrote: $(cat "$tmp/slurm.$task.out")"
  fi
done
check_outputs "$tmp/slurm" ./ "$(cat "$tmp"/slurm.[0-5].out | grep -v '^tapsift:')"
[ ! -e "$tmp/slurm/run0.hed" ] || fail "Slurm: a file added after the submission was done"

# A directory without a file to do is refused, and nothing is submitted.
mkdir "$tmp/empty"
submit "$tmp/empty"
[ "$status" = 1 ] || fail "Slurm: an empty directory's submission ended with status $status"
[ "$(cat "$spool.err")" = "tapsift-array.sh: no .hdf file below $tmp/empty" ] ||
  fail "Slurm: an empty directory was not refused: $(cat "$spool.err")"
[ ! -e "$spool/options" ] || fail "Slurm: an empty list was submitted"
[ -z "$(ls -A "$tmp/empty")" ] || fail "Slurm: an empty directory kept $(ls -A "$tmp/empty")"
