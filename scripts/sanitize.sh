#!/usr/bin/env bash
# Builds every target under a sanitizer in a folder of its own and runs the Linux tests
# there: `scripts/sanitize.sh address` (AddressSanitizer with UndefinedBehaviorSanitizer) or
# `scripts/sanitize.sh thread` (ThreadSanitizer). Extra arguments go to CTest. Not part of
# ./test: each run builds the whole tree once more and the tests run several times slower.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-}"
case "$kind" in
  address | thread) shift ;;
  *) echo "usage: scripts/sanitize.sh address|thread [ctest arguments]" >&2; exit 2 ;;
esac
"$root/scripts/install-packages.sh" "$root/scripts/debian-packages.txt"
# The page tests and the third-party clients come from npm.
[ -d "$root/node_modules" ] || (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
build_dir="$root/build-$kind"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORIN_SANITIZE="$kind" \
    "${launcher[@]}"
fi
cmake --build "$build_dir" -j "$(nproc)"
# Leaks are reported at exit and fail the test; a report names its stack.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" --timeout 1800 "$@"
