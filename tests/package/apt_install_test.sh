#!/usr/bin/env bash
# The Debian package installed and removed with apt, as a user does: apt installs it with what
# it depends on (already on a machine that builds Velorin: the test gives apt no source to
# download from), the installed velorin runs from /usr/bin with its page from
# /usr/share/velorin, and removing it leaves nothing of the package behind.
# It changes the machine, so it needs root (CI runs the tests as root on a machine of its own)
# and is skipped otherwise; it refuses to run over an installed Velorin.
# Usage: apt_install_test.sh PACKAGE_DIR   (package.make's folder, holding the .deb)
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: installing the package with apt needs root"
  exit 77
fi
debs=("$1"/*.deb)
deb="$(realpath "${debs[0]}")"
name="$(dpkg-deb --field "$deb" Package)"
version="$(dpkg-deb --field "$deb" Version)"
work="$(mktemp -d)"
installed=0
# With no package sources, apt installs the package and its dependencies only from what the
# machine has: it cannot download.
no_sources=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=/dev/null)
cleanup() {
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${no_sources[@]}" -o DPkg::Lock::Timeout=300 "$name" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
is_installed() { dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q ' installed$'; }

# One run of this test at a time on the machine.
exec 9>/run/lock/velorin-apt-install-test.lock
flock 9
if is_installed; then
  echo "FAIL: $name is installed on this machine already; this test installs and removes it: remove it first"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${no_sources[@]}" -o DPkg::Lock::Timeout=300 "$deb" \
    >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: apt-get install $deb failed"
  exit 1
fi
installed=1
is_installed || fail "dpkg does not list $name as installed"

# Run once from where the package put it, with a home folder of the test's own.
out="$(env -u LOCALAPPDATA HOME="$work/home" /usr/bin/velorin --version 2>&1)" || fail "velorin --version failed: $out"
[ "$out" = "velorin ${version%%-*}" ] || fail "velorin --version printed: $out"
out="$(env -u LOCALAPPDATA HOME="$work/home" USBMUXD_SOCKET_ADDRESS="UNIX:$work/no-usbmuxd" \
  /usr/bin/velorin call GET /api/app/settings 2>"$work/call.err")" || fail "velorin call failed: $(cat "$work/call.err")"
[[ "$out" == *'"status": 200'* ]] || fail "velorin call GET /api/app/settings printed: $out"

# The package's files, from its own list.
dpkg-query -L "$name" >"$work/files"
apt-get remove -y "${no_sources[@]}" -o DPkg::Lock::Timeout=300 "$name" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove failed"; }
installed=0
status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null || true)"
[ -z "$status" ] || [[ "$status" == u* ]] || [[ "$status" == rc* ]] || fail "after removal dpkg lists $name as: $status"
while read -r path; do
  [ -n "$path" ] && [ "$path" != "/." ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # A folder the package shares with others stays; one of its own goes.
    [[ "$path" == *velorin* ]] && fail "$path is left after removal"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path is left after removal"
  fi
done <"$work/files"

[ "$failures" -eq 0 ] || exit 1
echo "$name $version installs with apt, runs, and leaves nothing behind when removed"
