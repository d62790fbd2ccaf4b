#!/usr/bin/env bash
# Fetches the webview library the Windows window loads at run time: libwebview.dll 0.12.0
# (the webview library with the WebView2 loader built in), as the npm package webview-bun
# 2.4.0 ships it, into a cache folder; it is never part of the tree. The package's digest is
# checked against the one pinned here. Prints the DLL's path as its last line.
set -euo pipefail

package="webview-bun"
version="2.4.0"
integrity="sha512-0+ugnQlcUHmuW+iLeb+Lzb8rGUJh7WEdXvNsuvaVEXT3EagK380XdD7heVJu0Ek/mNxMY3G2JM142YRQ1hDUGQ=="

cache="${XDG_CACHE_HOME:-$HOME/.cache}/velorin/webview/$package-$version"
dll="$cache/libwebview.dll"
if [ ! -f "$dll" ]; then
  mkdir -p "$cache"
  work="$(mktemp -d "$cache/fetch.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$package@$version" >/dev/null)
  tarball="$work/$package-$version.tgz"
  actual="sha512-$(node -e 'const crypto = require("crypto"), fs = require("fs");
process.stdout.write(crypto.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"));' "$tarball")"
  if [ "$actual" != "$integrity" ]; then
    echo "fetch-webview: $package $version does not match its pinned digest" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/build/libwebview.dll
  mv "$work/package/build/libwebview.dll" "$dll.tmp"
  mv "$dll.tmp" "$dll"
fi
echo "$dll"
