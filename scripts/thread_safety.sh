#!/usr/bin/env bash
# Checks every layer with clang's thread-safety analysis: a field read or written without the
# mutex its declaration names fails here. Only the analysis matters, so the layers' sources are
# checked rather than compiled (scripts/syntax-only-cxx, set on them by CMakeLists.txt).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${VELORIN_TSA_BUILD_DIR:-$root/build-tsa}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build_dir/build.ninja" ]; then
  CXX=clang++ CC=clang cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DVELORIN_THREAD_SAFETY=ON "${launcher[@]}" >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target thread_safety_check
