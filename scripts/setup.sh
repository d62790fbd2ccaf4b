#!/usr/bin/env bash
# Shared set-up of ./run and ./test: Debian packages, npm packages, configure and build.
# Each step is skipped when its result is already up to date.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
build_dir="${VELORIN_BUILD_DIR:-$root/build}"

install_packages() {
  "$root/scripts/install-packages.sh" "$root/scripts/debian-packages.txt"
}

install_npm() {
  [ -f "$root/package.json" ] || return 0
  local stamp="$root/node_modules/.velorin-lock-stamp"
  local want
  want="$(sha256sum "$root/package-lock.json" | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
}

build() {
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${VELORIN_BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}"
  fi
  cmake --build "$build_dir" -j "$(nproc)"
}

install_packages
install_npm
build
