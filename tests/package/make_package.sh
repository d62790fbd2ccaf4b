#!/usr/bin/env bash
# The package tests' fixture: makes the Debian package of the build folder with cpack and
# unpacks it into OUT/root with dpkg-deb -x (nothing is installed on the machine).
# Usage: make_package.sh BUILD_DIR OUT_DIR
set -euo pipefail
build="$1"
out="$2"
rm -rf "$out"
mkdir -p "$out"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  exit 1
fi
debs=("$out"/*.deb)
dpkg-deb -x "${debs[0]}" "$out/root"
dpkg-deb --info "${debs[0]}"
echo "$(basename "${debs[0]}"): $(stat -c %s "${debs[0]}") bytes"
