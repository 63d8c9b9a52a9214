#!/usr/bin/env bash
# Usage: package_test.sh BUILD_DIR TAPSIFT MAKE_TAPFILE SOURCE_DIR VERSION HARDENED
# Packs the already built tree with cpack (into a temporary directory, so the build's own
# package is left alone), unpacks the .deb with dpkg-deb and checks that it names its library
# dependencies, holds the man page, formats.md and a changelog of this version, and that the
# unpacked tapsift answers --version, makes the same files from piped answers as the built one
# and writes a netCDF file through the private library the package holds.
# The package is reproducible: every time stamp in it is the time of the source's last commit,
# so packing again later, elsewhere, gives the same bytes. `cmake --install` puts no lintian
# override under /usr/local.
# In the hardened (release) build, the package must also pass lintian and hardening-check
# (scripts/check-package), the built binary must hold no path of the source or build tree, and a
# second build of the program from a copy of the source in another directory must give the same
# package, byte for byte.
set -euo pipefail
build=$1 tapsift=$2 make_tapfile=$3 src=$4 version=$5 hardened=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*" >&2; exit 1; }

# pack BUILD_DIR OUT_DIR: packs the built tree BUILD_DIR into OUT_DIR; prints the package's path.
pack() {
  mkdir -p "$2"
  cpack -G DEB --config "$1/CPackConfig.cmake" -B "$2" >"$2.log" 2>&1 ||
    { cat "$2.log" >&2; fail "cpack failed"; }
  local deb="$2/tapsift_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$2")"
  printf '%s\n' "$deb"
}
deb=$(pack "$build" "$tmp/pack")

depends=$(dpkg-deb -f "$deb" Depends)
# HDF4, libtirpc and libdeflate are linked in; the package depends on the shared libraries only.
for lib in libturbojpeg0 libjpeg62-turbo zlib1g libedit2 libcairo2 libpng16-16 libnetcdf19 libisal2; do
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

# Every time stamp is the last commit's (or the caller's SOURCE_DATE_EPOCH), whenever the
# package is made.
checkout=no
git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1 && checkout=yes
epoch=${SOURCE_DATE_EPOCH:-}
[ -n "$epoch" ] || [ $checkout = no ] || epoch=$(git -C "$src" log -1 --format=%ct)
if [ -n "$epoch" ]; then
  stamp=$(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
  others=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time |
    grep -vF " $stamp ") || true
  [ -z "$others" ] || fail "files of the package not dated $stamp, the last commit: $others"
fi
sleep 1
again=$(pack "$build" "$tmp/again/later")
cmp "$deb" "$again" || fail "packing again gives another package"

DESTDIR="$tmp/destdir" cmake --install "$build" >/dev/null
[ -d "$tmp/destdir/usr/local/bin" ] || fail "cmake --install wrote nothing under /usr/local"
[ -z "$(find "$tmp/destdir" -path '*lintian*')" ] ||
  fail "cmake --install wrote lintian's overrides: $(find "$tmp/destdir" -path '*lintian*')"
[ -f "$root/usr/share/lintian/overrides/tapsift" ] || fail "the package holds no lintian overrides"

case $hardened in
  ON)
    "$src/scripts/check-package" "$deb" >"$tmp/check.log" 2>&1 ||
      { cat "$tmp/check.log" >&2; fail "the package fails lintian or hardening-check"; }
    for dir in "$src" "$build"; do
      ! grep -q -a -F "$(realpath "$dir")" "$tapsift" ||
        fail "the built tapsift holds the path $dir: its build depends on the directory"
    done
    # A second build, from a copy of the source (its files as git lists them, committed or not)
    # in another directory, packed with the same time stamp.
    if [ $checkout = yes ]; then
      copy="$tmp/elsewhere/tapsift-copy"
      mkdir -p "$copy"
      (cd "$src" && git ls-files -z -co --exclude-standard |
        while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -xf - -C "$copy"
      type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
      cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE="$type" -DTAPSIFT_TESTS=OFF \
        >"$tmp/copy.log" 2>&1 && cmake --build "$copy/build" --target tapsift -j 4 \
        >>"$tmp/copy.log" 2>&1 || { cat "$tmp/copy.log" >&2; fail "the copy did not build"; }
      elsewhere=$(SOURCE_DATE_EPOCH=$epoch pack "$copy/build" "$tmp/copy-pack")
      cmp "$deb" "$elsewhere" || fail "a build in another directory gives another package"
    else
      echo "The source is no git checkout: the build in another directory is left out"
    fi ;;
  *) echo "Not a hardened build (sanitizer): lintian, hardening-check and the second build" \
    "are left out" ;;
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
# The packaged program finds its netCDF writer where the package puts it.
"$bin" -q -e netcdf "$tmp/packaged/run.hdf" 2>"$tmp/packaged.err" ||
  fail "the unpacked tapsift wrote no netCDF file: $(cat "$tmp/packaged.err")"
[ -s "$tmp/packaged/run42.nc" ] || fail "the unpacked tapsift's netCDF file is missing"
