#!/usr/bin/env bash
# The Windows stage of ./test: installs the cross compilers and Wine, builds the Windows
# libraries (cached, see build-deps.sh), cross-builds the portable part of Velorin into
# build-windows/ and runs its tests under Wine. Exits non-zero when a test fails.
#   stage.sh [--build | --test] [CTEST ARGS...]
# --build stops after the build, --test only runs the tests of a build made before (./test builds
# beside the Linux build and tests afterwards); the rest goes to ctest (e.g. -R utf8).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="${VELORIN_WINDOWS_BUILD_DIR:-$root/build-windows}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
do_build=1
do_test=1
case "${1:-}" in
  --build) do_test=0; shift ;;
  --test) do_build=0; shift ;;
esac

start=$SECONDS
if [ "$do_build" = 1 ]; then
  "$root/scripts/install-packages.sh" "$root/scripts/debian-packages-windows.txt"

  deps="$("$root/scripts/windows/build-deps.sh" | tail -n1)"
  configured_deps=""
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    configured_deps="$(sed -n 's/^VELORIN_WINDOWS_DEPS:PATH=//p' "$build_dir/CMakeCache.txt")"
  fi
  if [ ! -f "$build_dir/build.ninja" ] || [ "$configured_deps" != "$deps" ]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # Optimised as the Linux build, but without debug information, which the zip and the
    # installer strip anyway: a quarter less to compile and far less to link.
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${VELORIN_BUILD_TYPE:-Release}" \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVELORIN_WINDOWS_DEPS="$deps" \
      -DVELORIN_LINUX_BUILD_DIR="${VELORIN_BUILD_DIR:-$root/build}" "${launcher[@]}"
  fi
  nice -n 10 cmake --build "$build_dir" -j "$(nproc)"
fi
[ "$do_test" = 1 ] || exit 0
# The window's webview library, loaded at run time: its test loads it under Wine (and is
# skipped, with a warning here, when the library cannot be fetched).
if webview_dll="$("$root/scripts/windows/fetch-webview.sh" | tail -n1)"; then
  export VELORIN_WEBVIEW_DLL="Z:${webview_dll//\//\\}"
else
  echo "warning: the webview library could not be fetched; its loading test is skipped" >&2
fi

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
