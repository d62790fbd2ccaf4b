#!/usr/bin/env bash
# The Debian package checked by lintian, Debian's own package checker: no errors. What else it
# says is printed for the reader; why it stays is written in packaging/packaging.cmake.
# Usage: lintian_test.sh PACKAGE_DIR   (package.make's folder, holding the .deb)
set -euo pipefail
debs=("$1"/*.deb)
# --fail-on error: the exit code says whether lintian found an error.
lintian --fail-on error --display-info --no-cfg "${debs[0]}"
echo "lintian finds no error in $(basename "${debs[0]}")"
