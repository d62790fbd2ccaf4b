#!/usr/bin/env bash
# The Windows zip: made by scripts/package-windows.sh from the Windows build, it holds one
# folder with velorin.exe and velorin-window.exe, every DLL they load beyond the system's own,
# libwebview.dll, the page with its Leaflet, the icon and the README; and the program runs
# from the unpacked folder alone (no DLL folders on Wine's search path).
# Usage: windows_zip_test.sh WINDOWS_BUILD_DIR WINE_PREFIX
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="$1"
prefix="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

zip_path="$(VELORIN_WINDOWS_BUILD_DIR="$build_dir" "$root/scripts/package-windows.sh" --zip "$work" | tail -n1)"
version="$(sed -n 's/.*VERSION = "\([^"]*\)".*/\1/p' "$root/velorin/base/version.h")"
[ "$(basename "$zip_path")" = "Velorin-$version-windows-x64.zip" ] || fail "the zip is named $(basename "$zip_path")"
unzip -q "$zip_path" -d "$work/unpacked"
app="$work/unpacked/Velorin"
[ "$(ls "$work/unpacked")" = "Velorin" ] || fail "the zip holds more than the Velorin folder: $(ls "$work/unpacked")"

for file in velorin.exe velorin-window.exe libwebview.dll Velorin.ico README.txt static/index.html \
    static/vendor/leaflet/leaflet-src.esm.js static/vendor/leaflet/LICENSE \
    static/vendor/leaflet/leaflet.css libstdc++-6.dll libwinpthread-1.dll libplist-2.0.dll libxml2.dll \
    libpcre2-8.dll libnghttp2.dll; do
  [ -s "$app/$file" ] || fail "$file is missing or empty"
done
# Every DLL that the program and its DLLs import is in the folder or is the system's own.
system_dlls=" kernel32.dll user32.dll advapi32.dll shell32.dll ws2_32.dll mswsock.dll crypt32.dll bcrypt.dll \
  msvcrt.dll ole32.dll shlwapi.dll iphlpapi.dll wldap32.dll normaliz.dll gdi32.dll comdlg32.dll secur32.dll "
[ -z "$(find "$app/static" -name '*.map')" ] || fail "source maps are shipped: $(find "$app/static" -name '*.map')"
for binary in "$app"/velorin.exe "$app"/velorin-window.exe "$app"/lib*.dll; do
  [ "$(basename "$binary")" = libwebview.dll ] && continue  # built with MSVC: the Visual C++ runtime, named in the README
  while read -r name; do
    lower="${name,,}"
    [[ "$system_dlls" == *" $lower "* || "$lower" == api-ms-win-* ]] && continue
    [ -f "$app/$name" ] || fail "$(basename "$binary") needs $name, which is not in the zip"
  done < <(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p')
done
grep -q "WebView2" "$app/README.txt" || fail "the README does not name the WebView2 runtime"
grep -q "Visual C++" "$app/README.txt" || fail "the README does not name the Visual C++ runtime"
[ "$(head -c 4 "$app/Velorin.ico" | od -An -tx1 | tr -d ' ')" = "00000100" ] || fail "Velorin.ico is not an icon file"

# Run from the folder alone: the DLLs are found beside the program.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPATH=""
out="$(cd "$app" && wine ./velorin.exe --version 2>&1 | tr -d '\r')" || fail "velorin.exe --version failed: $out"
[ "$out" = "velorin $version" ] || fail "velorin.exe --version printed: $out"
out="$(cd "$app" && USBMUXD_SOCKET_ADDRESS=127.0.0.1:9 wine ./velorin.exe call GET /api/app/settings 2>/dev/null | tr -d '\r')" \
  || fail "velorin.exe call GET /api/app/settings failed: $out"
[[ "$out" == *'"status": 200'* ]] || fail "velorin.exe call GET /api/app/settings printed: $out"

echo "$(basename "$zip_path"): $(stat -c %s "$zip_path") bytes, $(unzip -Z1 "$zip_path" | wc -l) entries"
[ "$failures" -eq 0 ] || exit 1
echo "the Windows zip is complete"
