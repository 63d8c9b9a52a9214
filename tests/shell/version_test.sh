#!/usr/bin/env bash
# Usage: version_test.sh TAPSIFT VERSION MAN_PAGE
# `tapsift --version` names the project's version and the versions of the libraries installed
# here (netCDF, Cairo and libpng opened for it); the committed man page shows the same version.
set -euo pipefail
tapsift=$1 version=$2 man_page=$3

# The upstream part of an installed Debian package's version: 1:2.1.5-2 gives 2.1.5, and
# 1:1.2.13.dfsg-1 gives 1.2.13 (the repacked source's suffix dropped).
upstream() {
  dpkg-query -W -f='${Version}' "$1" | sed -e 's/^[0-9]*://' -e 's/-[^-]*$//' -e 's/\.dfsg$//'
}

expected="tapsift $version
HDF4 $(upstream libhdf4-alt-dev) (build time)
libjpeg-turbo $(upstream libturbojpeg0) (build time)
libdeflate $(upstream libdeflate0) (build time)
ISA-L $(upstream libisal2) (build time)
zlib $(upstream zlib1g) (run time)
netCDF $(upstream libnetcdf19) (run time)
Cairo $(upstream libcairo2) (run time)
libpng $(upstream libpng16-16) (run time)"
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
