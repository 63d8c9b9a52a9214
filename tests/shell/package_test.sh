#!/usr/bin/env bash
# Usage: package_test.sh BUILD_DIR TAPSIFT MAKE_TAPFILE SOURCE_DIR VERSION HARDENED
# Packs the already built tree with cpack (into a temporary directory, so the build's own
# package is left alone), unpacks the .deb with dpkg-deb and checks that it names its library
# dependencies, holds the man page, formats.md and a changelog of this version, and that the
# unpacked tapsift answers --version and makes the same files from piped answers as the built one.
# In the hardened (release) build, the package must also pass lintian and hardening-check
# (scripts/check-package), and the built binary must hold no path of the source or build tree,
# so that builds in other directories give the same binary.
set -euo pipefail
build=$1 tapsift=$2 make_tapfile=$3 src=$4 version=$5 hardened=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pack" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb="$tmp/pack/tapsift_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$tmp/pack")"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libhdf4-0-alt libturbojpeg0 libedit2 libcairo2 libpng16-16; do
  case ", $depends," in
    *", $lib "*) ;;
    *) fail "Depends does not name $lib: $depends" ;;
  esac
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin/tapsift"
[ -x "$bin" ] || fail "the package holds no usr/bin/tapsift"
cmp <(gzip -dc "$root/usr/share/man/man1/tapsift.1.gz") "$build/tapsift.1" ||
  fail "the packaged man page is not the generated one"
cmp "$root/usr/share/doc/tapsift/formats.md" "$src/docs/formats.md" ||
  fail "the packaged formats.md is not docs/formats.md"

gzip -dc "$root/usr/share/doc/tapsift/changelog.gz" >"$tmp/changelog"
changelog_version=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/changelog's latest entry is $changelog_version, not $version"

case $hardened in
  ON)
    "$src/scripts/check-package" "$deb" >"$tmp/check.log" 2>&1 ||
      { cat "$tmp/check.log" >&2; fail "the package fails lintian or hardening-check"; }
    for dir in "$src" "$build"; do
      ! grep -q -a -F "$(realpath "$dir")" "$tapsift" ||
        fail "the built tapsift holds the path $dir: its build depends on the directory"
    done ;;
  *) echo "Not a hardened build (sanitizer): lintian and hardening-check are left out" ;;
esac

[ "$("$bin" --version)" = "$("$tapsift" --version)" ] ||
  fail "the unpacked tapsift --version differs: $("$bin" --version)"

# One piped run of each binary on the same test file, in directories of their own.
for who in packaged built; do
  mkdir "$tmp/$who"
  "$make_tapfile" "$tmp/$who/run.hdf" --taps 4 --samples 50 --images 1,2 >/dev/null
done
printf '%s\n' "$tmp/packaged/run.hdf" a c a | "$bin" >/dev/null 2>"$tmp/packaged.err" ||
  fail "the unpacked tapsift failed: $(cat "$tmp/packaged.err")"
printf '%s\n' "$tmp/built/run.hdf" a c a | "$tapsift" >/dev/null
files=$(cd "$tmp/packaged" && ls)
[ "$files" = "$(cd "$tmp/built" && ls)" ] || fail "the runs wrote other files: $files"
for f in run42.hed run42.asc run42_image1.jpg run42_image2.jpg; do
  cmp "$tmp/packaged/$f" "$tmp/built/$f" || fail "$f differs"
done
