#!/usr/bin/env bash
# Makes the Windows zip, Velorin-<version>-windows-x64.zip, and the installer,
# Velorin-<version>-setup.exe (packaging/windows/installer.nsi, with Debian's makensis), from the
# Windows build: velorin.exe (the command line) and velorin-window.exe (the window) with the DLLs
# they load, libwebview.dll (the WebView2 window's library, fetched and checked by
# scripts/windows/fetch-webview.sh), static/ with the page's Leaflet,
# the icon and a README for Windows users. Everything sits in one folder, Velorin/ in the zip and
# the installation folder, which the program finds its resources in.
#
# Usage: package-windows.sh [--zip | --installer] [OUT_DIR]   (default: both, into the Windows
# build folder)
# VELORIN_WINDOWS_BUILD_DIR names the Windows build folder (default build-windows, built by
# scripts/windows/stage.sh); the last lines printed are the paths of what was made.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VELORIN_WINDOWS_BUILD_DIR:-$root/build-windows}"
make_zip=1
make_installer=1
case "${1:-}" in
  --zip) make_installer=0; shift ;;
  --installer) make_zip=0; shift ;;
esac
out_dir="${1:-$build_dir}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/velorin"
triple=x86_64-w64-mingw32

version="$(sed -n 's/.*VERSION = "\([^"]*\)".*/\1/p' "$root/velorin/base/version.h")"
[ -n "$version" ] || { echo "package-windows: no version in velorin/base/version.h" >&2; exit 1; }
[ -f "$build_dir/CMakeCache.txt" ] || {
  echo "package-windows: $build_dir is not configured: run scripts/windows/stage.sh first" >&2; exit 1; }
cmake --build "$build_dir" --target velorin velorin-window >/dev/null
deps="$(sed -n 's/^VELORIN_WINDOWS_DEPS:PATH=//p' "$build_dir/CMakeCache.txt")"

# libwebview.dll, checked against its pinned digest and kept in the cache, never in the tree.
webview_dll="$("$root/scripts/windows/fetch-webview.sh" | tail -n1)"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
app="$stage/Velorin"
mkdir -p "$app"
for program in velorin.exe velorin-window.exe; do
  cp "$build_dir/$program" "$app/$program"
  "${triple}-strip" "$app/$program"
done
cp "$webview_dll" "$app/"

# The DLLs velorin.exe loads, and theirs, from the library cache and the compiler's runtime;
# the system's own (KERNEL32, WS2_32, ...) are not shipped.
dll_dirs=("$deps/bin")
for dll in libstdc++-6.dll libwinpthread-1.dll libgcc_s_seh-1.dll; do
  dll_dirs+=("$(dirname "$(realpath "$("${triple}-g++-posix" -print-file-name="$dll")")")")
done
find_dll() {
  local dir
  for dir in "${dll_dirs[@]}"; do
    if [ -f "$dir/$1" ]; then echo "$dir/$1"; return 0; fi
  done
  return 1
}
queue=("$app/velorin.exe" "$app/velorin-window.exe")
while [ ${#queue[@]} -gt 0 ]; do
  file="${queue[0]}"
  queue=("${queue[@]:1}")
  while read -r name; do
    [ -f "$app/$name" ] && continue
    if path="$(find_dll "$name")"; then
      cp "$path" "$app/$name"
      "${triple}-strip" "$app/$name"
      queue+=("$app/$name")
    fi
  done < <("${triple}-objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
done

# The page, with the Leaflet it loads (its module build, style and images; no source maps).
cp -r "$root/static" "$app/static"
rm -rf "$app/static/vendor"
leaflet="$app/static/vendor/leaflet"
mkdir -p "$leaflet"
cp "$root/node_modules/leaflet/dist/leaflet-src.esm.js" "$root/node_modules/leaflet/dist/leaflet.css" "$leaflet/"
cp -r "$root/node_modules/leaflet/dist/images" "$leaflet/images"
cp "$root/node_modules/leaflet/LICENSE" "$leaflet/LICENSE"

# The icon, which the Windows build renders from packaging/velorin.svg.
cmake --build "$build_dir" --target velorin_icons >/dev/null
cp "$build_dir/icons/Velorin.ico" "$app/Velorin.ico"

sed "s/@VERSION@/$version/g" "$root/packaging/windows/README.txt" | sed 's/$/\r/' >"$app/README.txt"

mkdir -p "$out_dir"
out_dir="$(realpath "$out_dir")"
made=()
if [ "$make_zip" = 1 ]; then
  zip_path="$out_dir/Velorin-$version-windows-x64.zip"
  rm -f "$zip_path"
  (cd "$stage" && zip -q -r -X "$zip_path" Velorin)
  echo "$(basename "$zip_path"): $(stat -c %s "$zip_path") bytes" >&2
  made+=("$zip_path")
fi

if [ "$make_installer" = 1 ]; then
  # What the uninstaller removes (the folder's own entries, nothing else in the installation
  # folder), and the Visual C++ runtime's DLLs that libwebview.dll imports, which the installer
  # looks for.
  lists="$stage/lists.nsh"
  {
    echo '!macro REMOVE_FILES'
    for entry in "$app"/*; do
      name="$(basename "$entry")"
      if [ -d "$entry" ]; then echo "  RMDir /r \"\$INSTDIR\\$name\""; else echo "  Delete \"\$INSTDIR\\$name\""; fi
    done
    echo '!macroend'
    echo '!macro CHECK_VC_RUNTIME'
    "${triple}-objdump" -p "$app/libwebview.dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
      { grep -E '^(msvcp|vcruntime|concrt)[0-9_]*\.dll$' || true; } | sort -u | while read -r dll; do
        echo "  \${IfNot} \${FileExists} \"\$SYSDIR\\$dll\""
        echo '    StrCpy $VcRuntimeMissing 1'
        echo '  ${EndIf}'
      done
    echo '!macroend'
  } > "$lists"
  setup_path="$out_dir/Velorin-$version-setup.exe"
  rm -f "$setup_path"
  makensis -V2 -DVERSION="$version" -DAPP_DIR="$app" -DLISTS="$lists" -DOUT_FILE="$setup_path" \
    "$root/packaging/windows/installer.nsi" >&2
  echo "$(basename "$setup_path"): $(stat -c %s "$setup_path") bytes" >&2
  made+=("$setup_path")
fi
printf '%s\n' "${made[@]}"
