#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows, the libraries Velorin links there, from Debian's source
# packages, into a cache folder keyed by their versions, the compiler's and this script's; a
# second run finds the folder complete and builds nothing. Prints the folder on its last line and
# points <cache>/current at it (the toolchain file's default).
#
# Environment: VELORIN_WINDOWS_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/velorin/windows-deps).
# Needs the packages of scripts/debian-packages-windows.txt.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cache_root="${VELORIN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velorin/windows-deps}"
apt_dir="$cache_root/apt"
src_dir="$cache_root/sources"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
triple=x86_64-w64-mingw32
jobs=2

# Debian serves these whole (and their patches are applied) ...
full_sources=(nghttp2 curl libxml2 libplist fmtlib)
# ... and of these only the upstream tarball.
tar_only_sources=(openssl pcre2)
# In build order: each finds the ones before it in the cache.
libraries=(openssl nghttp2 curl libxml2 pcre2 libplist fmt googletest)

say() { echo "windows-deps: $*" >&2; }

# apt with a private source list (a deb-src copy of the machine's Debian entries) and private
# index folders, so the machine's own apt set-up is neither needed nor changed.
apt_private() {
  local sandbox=()
  # As root, apt would download as its own user, who cannot reach a cache in a private home
  # folder; it would fall back to root with a warning.
  [ "$(id -u)" = 0 ] && sandbox=(-o APT::Sandbox::User=root)
  apt-get "${sandbox[@]}" -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
    -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" \
    "$@"
}

# Writes the deb-src entries: every entry of /etc/apt/sources.list.d/*.sources and
# /etc/apt/sources.list that serves this Debian release, with its Types changed.
derive_source_entries() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || { say "cannot tell the Debian release from /etc/os-release"; return 1; }
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local out="$apt_dir/sources.list.d/debian-src.sources"
  : > "$out"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v codename="$codename" '
      function flush() {
        if (stanza != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && suites ~ ("(^|[ \t])" codename "([-/ \t]|$)") && enabled !~ /^[ \t]*no/) {
          printf "%s\n", stanza
        }
        stanza = ""; types = ""; suites = ""; enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^Types:/ { types = substr($0, 7); stanza = stanza "Types: deb-src\n"; next }
      /^Suites:/ { suites = substr($0, 8) }
      /^Enabled:/ { enabled = substr($0, 9) }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' "$f" >> "$out"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E "^[[:space:]]*deb[[:space:]].*[[:space:]]${codename}([-/][^[:space:]]*)?[[:space:]]" /etc/apt/sources.list \
      | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' > "$apt_dir/sources.list.d/debian-src.list" || true
  fi
  if ! grep -q . "$out" && ! grep -qs . "$apt_dir/sources.list.d/debian-src.list"; then
    say "no Debian $codename entry in /etc/apt/sources.list.d/ or /etc/apt/sources.list"
    return 1
  fi
}

refresh_indexes() {
  derive_source_entries
  say "reading Debian's source indexes"
  apt_private update -qq >&2
  indexes_fresh=1
}

# Fills the array `versions` (name=version) from the source indexes; fails when a package is
# not in them.
declare -A versions
read_versions() {
  versions=()
  local uris
  uris="$(apt_private source --print-uris --only-source "${full_sources[@]}" "${tar_only_sources[@]}" 2>/dev/null)" || return 1
  local pkg file
  for pkg in "${full_sources[@]}" "${tar_only_sources[@]}"; do
    file="$(grep -oE "[[:space:]]${pkg}_[^[:space:]]+\.dsc[[:space:]]" <<<"$uris" | head -n1 | tr -d '[:space:]')" || true
    [ -n "$file" ] || return 1
    file="${file#"${pkg}_"}"
    versions[$pkg]="${file%.dsc}"
  done
  versions[googletest]="$(dpkg-query -W -f='${Version}' googletest)"
}

cache_key() {
  {
    local pkg
    for pkg in $(printf '%s\n' "${!versions[@]}" | sort); do echo "$pkg ${versions[$pkg]}"; done
    "$triple-g++-posix" --version | head -n1
    dpkg-query -W -f='${Version}\n' mingw-w64-x86-64-dev
    sha256sum < "${BASH_SOURCE[0]}"
    sha256sum < "$toolchain"
    sha256sum < "$root/cmake/libplist/CMakeLists.txt"
  } | sha256sum | cut -c1-16
}

upstream_version() {  # 1:1.10.0+ds-0.4 -> 1.10.0+ds
  local v="${1#*:}"
  echo "${v%-*}"
}

# Unpacks the source of $1 into $2: the Debian source package with its patches, or the upstream
# tarball where that is all there is.
unpack() {
  local pkg="$1" dest="$2" v="${versions[$1]}"
  if [[ " ${tar_only_sources[*]} " == *" $pkg "* ]]; then
    local tarball
    tarball="$(ls "$src_dir/${pkg}_$(upstream_version "$v").orig.tar."* | grep -v '\.asc$' | head -n1)"
    mkdir -p "$dest"
    tar -xf "$tarball" -C "$dest" --strip-components=1
  else
    # apt checked every file against the signed index, dpkg-source checks them against the .dsc
    # (it warns that it cannot check the uploader's signature: Debian's keyring is not needed).
    (cd "$(dirname "$dest")" && dpkg-source -x "$src_dir/${pkg}_${v#*:}.dsc" "$(basename "$dest")" >/dev/null)
  fi
}

download_sources() {
  mkdir -p "$src_dir"
  say "downloading the sources"
  local log="$cache_root/download.log"
  if ! (cd "$src_dir" &&
    apt_private source --download-only --only-source "${full_sources[@]}" &&
    apt_private source --download-only --tar-only --only-source "${tar_only_sources[@]}") > "$log" 2>&1; then
    grep -E '^E:' "$log" >&2 || tail -n 20 "$log" >&2
    say "downloading the sources failed"
    exit 1
  fi
}

cmake_build() {  # source folder, then options
  local src="$1"
  shift
  cmake -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVELORIN_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  cmake --build "$work/build" -j "$jobs"
  cmake --install "$work/build"
}

build_openssl() {
  unpack openssl "$work/src"
  cd "$work/src"
  # Static only: with shared libraries OpenSSL compiles every file twice (once for the DLL, once
  # for the archive), which doubles the longest build here; linked into the program, it is one
  # file less to ship. The configuration folder is compiled in; OpenSSL's own Windows default is
  # writable only by administrators, where the cache's path would name a folder any user may
  # create.
  #
  # Only what the device connections (TLS with any of the suites a phone may pick, RSA keys and
  # certificates for the pairing) and libcurl's HTTPS use: no tests, programs or documents, and
  # none of the algorithms, protocols and subsystems nothing here calls (about a quarter less to
  # compile). The legacy provider would need loading by name, which nothing does.
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib \
    --openssldir="C:/Program Files/Common Files/SSL" no-shared no-tests no-legacy no-engine no-dso \
    no-async no-comp no-ct no-cms no-cmp no-ts no-ocsp no-srp no-srtp no-dtls no-sctp no-ssl-trace \
    no-aria no-bf no-camellia no-cast no-idea no-md2 no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-rmd160 \
    no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-gost no-siphash no-siv no-ocb no-scrypt no-ec2m \
    no-rfc3779 no-nextprotoneg no-ui-console
  make -j "$jobs" build_libs
  make install_dev
}

build_nghttp2() {
  unpack nghttp2 "$work/src"
  # With both clock_gettime (from winpthreads) and GetTickCount64 found, this version leaves its
  # fallback clock undefined: take the Windows clock.
  cmake_build "$work/src" -DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=ON -DENABLE_STATIC_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DBUILD_TESTING=OFF \
    -DHAVE_CLOCK_GETTIME=OFF
}

build_curl() {
  unpack curl "$work/src"
  # Static, like the OpenSSL inside it, so that the program holds one OpenSSL rather than two.
  # HTTP and HTTPS alone, with what the program calls (easy and multi handles, the URL parser,
  # proxies from the environment, HTTP authentication from a URL, readable error texts); no
  # cookies, HSTS, alt-svc, MIME, netrc, NTLM or DNS over HTTPS.
  cmake_build "$work/src" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON \
    -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_PROGRESS_METER=ON
  # This version's CMake build leaves the define that a static libcurl's users need out of
  # libcurl.pc; without it curl.h declares the functions as imported from a DLL.
  sed -i -E 's/^(Cflags:.*)$/\1 -DCURL_STATICLIB/' "$prefix/lib/pkgconfig/libcurl.pc"
}

build_libxml2() {
  unpack libxml2 "$work/src"
  # The SAX2 parser and the tree the GPX reader uses; none of the other modules.
  cmake_build "$work/src" -DBUILD_SHARED_LIBS=ON -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_HTTP=OFF \
    -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_C14N=OFF \
    -DLIBXML2_WITH_CATALOG=OFF -DLIBXML2_WITH_DEBUG=OFF -DLIBXML2_WITH_DOCB=OFF -DLIBXML2_WITH_HTML=OFF \
    -DLIBXML2_WITH_LEGACY=OFF -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_PATTERN=OFF -DLIBXML2_WITH_READER=OFF \
    -DLIBXML2_WITH_SAX1=OFF -DLIBXML2_WITH_SCHEMAS=OFF -DLIBXML2_WITH_SCHEMATRON=OFF -DLIBXML2_WITH_VALID=OFF \
    -DLIBXML2_WITH_WRITER=OFF -DLIBXML2_WITH_XINCLUDE=OFF -DLIBXML2_WITH_XPATH=OFF -DLIBXML2_WITH_XPTR=OFF
}

build_pcre2() {
  unpack pcre2 "$work/src"
  cmake_build "$work/src" -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DPCRE2_BUILD_PCRE2_8=ON \
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF \
    -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF -DPCRE2_SHOW_REPORT=OFF
}

build_libplist() {
  unpack libplist "$work/src"
  # The C library alone, with a CMake file of ours rather than its autotools build, whose
  # autoreconf and configure took most of its time.
  cmake_build "$root/cmake/libplist" -DLIBPLIST_SOURCE="$work/src"
}

build_fmt() {
  unpack fmtlib "$work/src"
  cmake_build "$work/src" -DBUILD_SHARED_LIBS=OFF -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

build_googletest() {
  cmake_build /usr/src/googletest -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# nlohmann-json and Asio are header-only: Debian's own files, reached through links in the cache.
link_header_only() {
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  ln -sfn /usr/include/asio "$prefix/include/asio"
  ln -sfn /usr/include/asio.hpp "$prefix/include/asio.hpp"
  ln -sfn /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
}

build_library() {
  local lib="$1"
  [ -f "$prefix/.built-$lib" ] && return 0
  work="$cache_root/work/$key/$lib"
  rm -rf "$work"
  mkdir -p "$work"
  say "building $lib ($work/build.log)"
  local start=$SECONDS status=0
  # Not in a condition, so that the first failing command ends the build.
  set +e
  (
    set -ex
    renice -n 10 -p "$BASHPID" >/dev/null
    "build_$lib"
    # Processor time of the build's programs: on a busy machine the wall time says little.
    times > "$work/cpu"
  ) > "$work/build.log" 2>&1
  status=$?
  set -e
  if [ "$status" != 0 ]; then
    tail -n 40 "$work/build.log" >&2
    say "building $lib failed; its log: $work/build.log"
    exit 1
  fi
  local took=$((SECONDS - start)) cpu
  cpu="$(awk '{ s = 0; for (i = 1; i <= NF; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } printf "%d", s + 0.5 }' <(tail -n1 "$work/cpu"))"
  echo "$lib ${took}s ${cpu}s-cpu" >> "$prefix/build-times.txt"
  say "built $lib in ${took}s (processor time ${cpu}s)"
  touch "$prefix/.built-$lib"
  rm -rf "$work"
}

main() {
  indexes_fresh=0
  [ -d "$apt_dir/lists" ] && ls "$apt_dir/lists" | grep -q Sources || refresh_indexes
  if ! read_versions; then
    [ "$indexes_fresh" = 1 ] || refresh_indexes
    read_versions || { say "a source package is missing from Debian's indexes"; exit 1; }
  fi
  key="$(cache_key)"
  prefix="$cache_root/$key"
  if [ ! -f "$prefix/.complete" ] && [ "$indexes_fresh" = 0 ]; then
    # Build from the newest sources: stale indexes may name files the mirror no longer has.
    refresh_indexes
    read_versions || { say "a source package is missing from Debian's indexes"; exit 1; }
    key="$(cache_key)"
    prefix="$cache_root/$key"
  fi
  if [ ! -f "$prefix/.complete" ]; then
    mkdir -p "$prefix"
    download_sources
    link_header_only
    local start=$SECONDS lib
    for lib in "${libraries[@]}"; do build_library "$lib"; done
    for lib in $(printf '%s\n' "${!versions[@]}" | sort); do echo "$lib ${versions[$lib]}"; done > "$prefix/versions.txt"
    rm -rf "$cache_root/work/$key"
    touch "$prefix/.complete"
    say "libraries built in $((SECONDS - start))s"
  fi
  ln -sfn "$key" "$cache_root/current"
  echo "$prefix"
}

main "$@"
