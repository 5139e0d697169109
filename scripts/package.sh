#!/usr/bin/env bash
# Builds the Debian package: a Release tree in build-deb/ configured for the prefix /usr, with the
# compiler and linker flags of Debian's own packages (dpkg-buildflags: hardening, fortified
# functions), then cpack. Prints the package's path as its last line.
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh dpkg-dev file
tree=build-deb
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
# The flags are read when the tree is first configured, so the tree starts afresh.
rm -rf "$tree"
CFLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  CXXFLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
  cmake --preset package >/dev/null
cmake --build "$tree"
(cd "$tree" && cpack -G DEB >/dev/null)
ls "$(pwd)/$tree"/quillmere_*.deb
