#!/usr/bin/env bash
# The Windows stage of ./test: installs the cross compilers and Wine, builds the Windows
# libraries (cached, see build-deps.sh), cross-builds the portable part of Velorin into
# build-windows/ and runs its tests under Wine. Arguments go to ctest (e.g. -R utf8).
# Exits non-zero when a test fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="${VELORIN_WINDOWS_BUILD_DIR:-$root/build-windows}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

start=$SECONDS
"$root/scripts/install-packages.sh" "$root/scripts/debian-packages-windows.txt"

deps="$("$root/scripts/windows/build-deps.sh" | tail -n1)"
# The window's webview library, loaded at run time: its test loads it under Wine (and is
# skipped, with a warning here, when the library cannot be fetched).
if webview_dll="$("$root/scripts/windows/fetch-webview.sh" | tail -n1)"; then
  export VELORIN_WEBVIEW_DLL="Z:${webview_dll//\//\\}"
else
  echo "warning: the webview library could not be fetched; its loading test is skipped" >&2
fi

configured_deps=""
if [ -f "$build_dir/CMakeCache.txt" ]; then
  configured_deps="$(sed -n 's/^VELORIN_WINDOWS_DEPS:PATH=//p' "$build_dir/CMakeCache.txt")"
fi
if [ ! -f "$build_dir/build.ninja" ] || [ "$configured_deps" != "$deps" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${VELORIN_BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVELORIN_WINDOWS_DEPS="$deps" \
    -DVELORIN_LINUX_BUILD_DIR="${VELORIN_BUILD_DIR:-$root/build}" "${launcher[@]}"
fi
nice -n 10 cmake --build "$build_dir" -j 2

# One Wine server for the whole run, so each test program starts in a fraction of a second.
export WINEPREFIX="$build_dir/wine-prefix"
"$root/scripts/windows/wine-run" --prefix "$WINEPREFIX" -- cmd /c exit
wineserver --wait
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

echo "== Windows build: tests under Wine =="
cd "$build_dir"
status=0
# A test program that Wine fails to start at all (no output, a tenth of a second) is tried
# once more; a test that runs and fails fails both times.
ctest --output-on-failure -j 2 --repeat until-pass:2 "$@" || status=$?
echo "Windows stage took $((SECONDS - start)) s"
exit $status
