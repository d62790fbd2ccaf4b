#!/usr/bin/env bash
# Shared set-up of ./run and ./test: Debian packages, npm packages, configure and build.
# Each step is skipped when its result is already up to date.
#   setup.sh [packages] [npm] [build]   (all three, in this order, when none is named)
# VELORIN_PACKAGE_LISTS names more package lists for the packages step (./test adds the
# Windows stage's, so that one apt run installs both).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
build_dir="${VELORIN_BUILD_DIR:-$root/build}"

install_packages() {
  local lists=("$root/scripts/debian-packages.txt")
  [ -n "${VELORIN_PACKAGE_LISTS:-}" ] && read -r -a extra <<<"$VELORIN_PACKAGE_LISTS" && lists+=("${extra[@]}")
  "$root/scripts/install-packages.sh" "${lists[@]}"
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

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(packages npm build)
for step in "${steps[@]}"; do
  case "$step" in
    packages) install_packages ;;
    npm) install_npm ;;
    build) build ;;
    *) echo "setup.sh: unknown step $step" >&2; exit 2 ;;
  esac
done
