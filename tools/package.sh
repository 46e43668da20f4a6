#!/usr/bin/env bash
# Builds the Debian package, build/quilvorn_VERSION_ARCH.deb: an optimised build for /usr with
# Debian's hardening flags, packaged by CPack with the dependencies dpkg-shlibdeps finds.
#
#   tools/package.sh            then, as root:  apt-get install ./build/quilvorn_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
# The flags Debian builds its own packages with (stack protector, fortified functions, read-only
# relocations, bind now); CMake takes them from the environment when it first configures.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CXXFLAGS $CPPFLAGS" CFLAGS="$CFLAGS $CPPFLAGS"
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
rm -f build/package/quilvorn_*.deb build/quilvorn_*.deb
(cd build/package && cpack -G DEB >/dev/null)
mv build/package/quilvorn_*.deb build/
ls build/quilvorn_*.deb
