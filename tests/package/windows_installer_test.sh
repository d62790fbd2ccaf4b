#!/usr/bin/env bash
# The Windows installer as a user runs it, under Wine in a prefix of the test's own: made by
# scripts/package-windows.sh, run silently (/S) it installs for all users into Program Files
# with a Start menu entry and an Apps & features entry; the installed velorin.exe answers and
# reaches the fake iPhone on usbmuxd's Windows address, TCP 127.0.0.1:27015; a second
# installation over the first keeps a favourite added in between; the uninstaller removes the
# program and keeps the user's data. Then once more for the current user alone
# (/CurrentUser), removed with /RemoveData, which takes the data too.
#
# Usage: windows_installer_test.sh WINDOWS_BUILD_DIR FAKE_IPHONE_PROGRAM
# As root it runs in a network namespace of its own, so that port 27015 is its alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="$1"
fake_iphone="$2"

if [ "$(id -u)" = 0 ] && [ -z "${VELORIN_TEST_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec env VELORIN_TEST_NETNS=1 unshare --net -- "$0" "$@"
fi
if [ -n "${VELORIN_TEST_NETNS:-}" ]; then
  ip link set lo up
fi

work="$(mktemp -d)"
fake_pid=""
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

setup="$(VELORIN_WINDOWS_BUILD_DIR="$build_dir" "$root/scripts/package-windows.sh" --installer "$work" | tail -n1)"
version="$(sed -n 's/.*VERSION = "\([^"]*\)".*/\1/p' "$root/velorin/base/version.h")"
[ "$(basename "$setup")" = "Velorin-$version-setup.exe" ] || fail "the installer is named $(basename "$setup")"

# A fresh prefix, on Wine's null display driver; no menu entries for the host's desktop.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEPATH=""
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
"$root/scripts/windows/wine-run" --prefix "$WINEPREFIX" -- cmd /c exit

# Wine's own commands, their output without carriage returns.
win() { wine "$@" 2>/dev/null | tr -d '\r'; }
# A Windows path of the prefix as a Linux one.
unix_path() { winepath -u "$1" 2>/dev/null; }
# Runs a program and waits for every process it started (an uninstaller copies itself away
# and runs from there).
run_and_wait() {
  local status=0
  wine "$@" >/dev/null 2>&1 || status=$?
  wineserver -w
  return $status
}
reg_value() {  # KEY NAME
  win reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

local_app_data="$(unix_path "$(win cmd /c echo %LOCALAPPDATA%)")"
data_dir="$local_app_data/Velorin"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velorin'
user_uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velorin'
program_dir="$WINEPREFIX/drive_c/Program Files/Velorin"
start_menu="$(unix_path "$(win cmd /c echo %ProgramData%)")/Microsoft/Windows/Start Menu/Programs"

# --- For all users, silently.
run_and_wait "$setup" /S || fail "the silent installation ended with $?"
for file in velorin.exe velorin-window.exe libwebview.dll Velorin.ico README.txt uninstall.exe static/index.html \
    static/vendor/leaflet/leaflet-src.esm.js; do
  [ -s "$program_dir/$file" ] || fail "$file is not in Program Files\\Velorin"
done
[ -f "$start_menu/Velorin.lnk" ] || fail "no Start menu entry in $start_menu"
strings -el "$start_menu/Velorin.lnk" | grep -qi 'velorin-window.exe' || fail "the Start menu entry does not start velorin-window.exe"
[ -z "$(find "$WINEPREFIX/drive_c" -path '*Desktop*' -name 'Velorin.lnk')" ] || fail "a desktop shortcut was made unasked"
[ "$(reg_value "$uninstall_key" DisplayName)" = "Velorin" ] || fail "Apps & features has no Velorin"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "Apps & features names version $(reg_value "$uninstall_key" DisplayVersion)"
[ "$(reg_value "$uninstall_key" Publisher)" = "Velorin" ] || fail "Apps & features names publisher $(reg_value "$uninstall_key" Publisher)"
uninstall_string="$(reg_value "$uninstall_key" UninstallString)"
[[ "$uninstall_string" == *'Program Files\Velorin\uninstall.exe"'* ]] || fail "the uninstall command is $uninstall_string"
[[ "$(reg_value "$uninstall_key" DisplayIcon)" == *'\Velorin.ico' ]] || fail "Apps & features shows no icon"

exe='C:\Program Files\Velorin\velorin.exe'
out="$(win "$exe" --version)" || true
[ "$out" = "velorin $version" ] || fail "the installed velorin.exe --version printed: $out"

# The fake iPhone where Apple's usbmuxd listens on Windows; velorin.exe is not told where.
phone=00008120-001A2B3C4D5E6F70
"$fake_iphone" --socket "$work/usbmuxd.sock" --tcp 127.0.0.1:27015 --developer-image mounted \
  --device "$phone" --name "Installed test phone" --type iPhone16,2 --version 17.5 >"$work/fake-iphone.log" 2>&1 &
fake_pid=$!
for _ in $(seq 100); do
  grep -q "usbmuxd listening on" "$work/fake-iphone.log" && break
  sleep 0.1
done
grep -q "usbmuxd listening on" "$work/fake-iphone.log" || fail "the fake iPhone did not start: $(cat "$work/fake-iphone.log")"
status="$(env -u USBMUXD_SOCKET_ADDRESS wine "$exe" call GET /api/status 2>"$work/status.err" | tr -d '\r')" ||
  fail "velorin.exe call GET /api/status failed: $(cat "$work/status.err")"
[[ "$status" == *'"status": 200'* ]] || fail "velorin.exe call GET /api/status printed: $status"
teleport="$(env -u USBMUXD_SOCKET_ADDRESS wine "$exe" call POST /api/teleport '{"lat": 48.8583701, "lon": 2.2944813}' \
  2>"$work/teleport.err" | tr -d '\r')" || fail "the teleport failed: $teleport $(cat "$work/teleport.err")"
[[ "$teleport" == *'"device_delivered": true'* ]] || fail "the teleport did not reach the phone: $teleport"
grep -q "$phone set 48.8583701 2.2944813" "$work/fake-iphone.log" || fail "the fake iPhone got no position: $(tail -n 5 "$work/fake-iphone.log")"

# A favourite, then the same installer again over the installed program.
added="$(wine "$exe" call POST /api/favourites/add '{"name": "Kept across installs", "lat": 35.6585805, "lon": 139.7454329}' \
  2>/dev/null | tr -d '\r')" || fail "adding a favourite failed: $added"
grep -q "Kept across installs" "$data_dir/favourites.json" 2>/dev/null || fail "the favourite is not in $data_dir"
echo "not the program" >"$program_dir/velorin.exe"
run_and_wait "$setup" /S || fail "the second installation ended with $?"
out="$(win "$exe" --version)" || true
[ "$out" = "velorin $version" ] || fail "after the second installation velorin.exe --version printed: $out"
favourites="$(wine "$exe" call GET /api/favourites 2>/dev/null | tr -d '\r')" || true
[[ "$favourites" == *"Kept across installs"* ]] || fail "the second installation lost the favourite: $favourites"

# The uninstaller: the program, its entries and its shortcut go, the user's data stays.
echo "the user's own file" >"$work/own.txt"
cp "$work/own.txt" "$program_dir/own.txt"
run_and_wait "$program_dir/uninstall.exe" /S || fail "the uninstaller ended with $?"
[ ! -e "$program_dir/velorin.exe" ] || fail "velorin.exe is still installed"
[ ! -e "$program_dir/static" ] || fail "the page is still installed"
[ ! -e "$program_dir/uninstall.exe" ] || fail "the uninstaller is still there"
[ -f "$program_dir/own.txt" ] || fail "the uninstaller removed a file that the installer did not put there"
[ ! -e "$start_menu/Velorin.lnk" ] || fail "the Start menu entry is still there"
if wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "Apps & features still lists Velorin"; fi
grep -q "Kept across installs" "$data_dir/favourites.json" 2>/dev/null || fail "uninstalling removed the user's favourites"

# --- For the current user alone; uninstalled with the data.
run_and_wait "$setup" /S /CurrentUser || fail "the installation for the current user ended with $?"
user_dir="$(reg_value "$user_uninstall_key" InstallLocation)"
[ -n "$user_dir" ] || fail "no Apps & features entry for the current user"
[[ "$user_dir" != *'Program Files'* ]] || fail "the installation for the current user went to $user_dir"
user_program_dir="$(unix_path "$user_dir")"
[ -s "$user_program_dir/velorin.exe" ] || fail "velorin.exe is not in $user_dir"
user_start_menu="$(unix_path "$(win cmd /c echo %APPDATA%)")/Microsoft/Windows/Start Menu/Programs"
[ -f "$user_start_menu/Velorin.lnk" ] || fail "no Start menu entry for the current user"
user_uninstall="$(reg_value "$user_uninstall_key" UninstallString)"
[[ "$user_uninstall" == *"/CurrentUser"* ]] || fail "the current user's uninstall command is $user_uninstall"
run_and_wait "$user_program_dir/uninstall.exe" /S /CurrentUser /RemoveData || fail "the uninstaller ended with $?"
[ ! -e "$user_program_dir" ] || fail "$user_dir is still there"
[ ! -e "$user_start_menu/Velorin.lnk" ] || fail "the current user's Start menu entry is still there"
[ ! -e "$data_dir" ] || fail "/RemoveData kept $data_dir"
[ -f "$program_dir/own.txt" ] || fail "removing the data touched another folder"

echo "$(basename "$setup"): $(stat -c %s "$setup") bytes"
[ "$failures" -eq 0 ] || exit 1
echo "the Windows installer installs, upgrades and uninstalls"
