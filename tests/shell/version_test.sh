#!/usr/bin/env bash
# Usage: version_test.sh TAPSIFT VERSION MAN_PAGE
# `tapsift --version` names the project's version and the versions of the HDF4 and
# libjpeg-turbo libraries installed here; the committed man page shows the same version.
set -euo pipefail
tapsift=$1 version=$2 man_page=$3

# The upstream part of an installed Debian package's version: 1:2.1.5-2 gives 2.1.5.
upstream() { dpkg-query -W -f='${Version}' "$1" | sed -e 's/^[0-9]*://' -e 's/-[^-]*$//'; }

expected="tapsift $version
HDF4 $(upstream libhdf4-0-alt) (run time)
libjpeg-turbo $(upstream libturbojpeg0) (build time)"
actual=$("$tapsift" --version)
if [ "$actual" != "$expected" ]; then
  printf 'tapsift --version printed:\n%s\nexpected:\n%s\n' "$actual" "$expected" >&2
  exit 1
fi

th=$(grep '^\.TH ' "$man_page")
case "$th" in
  *"\"tapsift $version\""*) ;;
  *) echo "$man_page shows another version than $version: $th" >&2; exit 1 ;;
esac
