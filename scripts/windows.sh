#!/usr/bin/env bash
# Windows build, cross-compiled with MinGW-w64, and its tests under Wine.
#
#   scripts/windows.sh [all|toolchain|build|test]     (default: all)
#
# toolchain: Qt (base, serial port, web sockets, HTTP server) and libcurl (Schannel) are built
#            once from Debian's source packages into $ORVEX_WINDOWS_CACHE (default
#            /var/cache/orvex-windows), kept between runs; a finished library is not built
#            again, and one cut short goes on where it stopped.
# build:     agentqx.dll (it needs libcurl alone) and the Wine tests' programs; once Qt is
#            there, the agent and its client into build-windows/, laid out with the Qt DLLs
#            and plugins in build-windows/orvex-windows/ and zipped beside it.
# test:      under Wine: a COM port mapped to a pseudo-terminal, and agentqx.dll mailing to an
#            SMTP server and counting a Maildir on the Linux side.
#
# The long builds run at the lowest CPU and I/O priority; ORVEX_WINDOWS_JOBS sets -j (2).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
cache=${ORVEX_WINDOWS_CACHE:-/var/cache/orvex-windows}
jobs=${ORVEX_WINDOWS_JOBS:-2}
prefix=$cache/prefix
triple=x86_64-w64-mingw32
low=(nice -n 19 ionice -c3)
stage=${1:-all}

say() { printf '[windows] %s\n' "$*"; }

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  say "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get with a deb-src list, package lists and a cache of its own, so that the system's apt
# configuration and lists stay as they are.
apt_src() {
  local a=$cache/apt
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/parts" "$a/prefs"
  if [ ! -f "$a/sources.list" ]; then
    local suite
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # The archive the system already uses for its own packages.
    local mirror
    mirror=$(sed -n 's|^URIs:[[:space:]]*\([^[:space:]]*/debian\)/*[[:space:]]*$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -1)
    [ -n "$mirror" ] || { say "no Debian archive in the system's apt sources"; exit 1; }
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$a/sources.list"
  fi
  apt-get -o Dir::Etc::SourceList="$a/sources.list" -o Dir::Etc::SourceParts="$a/parts" \
    -o Dir::Etc::PreferencesParts="$a/prefs" \
    -o Dir::State::Lists="$a/lists" -o Dir::Cache="$a/cache" -o Debug::NoLocking=1 "$@"
}

# The source of one Debian package, unpacked (with Debian's patches) under $cache/src;
# prints the source tree's path. Qt's modules are taken at the host Qt's version, whose tools
# (moc, rcc, uic) the cross build uses.
fetch_source() {
  local pkg=$1 version=$2 dir=$cache/src/$1
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    [ -n "$(ls -A "$cache/apt/lists" 2>/dev/null | grep -v partial)" ] || apt_src update -qq >&2
    (cd "$dir" && apt_src source -qq "$pkg${version:+=$version}" >&2)
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

host_qt_version() { dpkg-query -W -f='${Version}' "$1"; }

toolchain_file() {
  mkdir -p "$cache"
  # A copy in the cache: Qt's installed CMake files name it, and the tree may move.
  # Copied only when it changed: a newer copy makes every build that names it configure again.
  cmp -s "$tree/scripts/windows/toolchain.cmake" "$cache/toolchain.cmake" \
    || cp "$tree/scripts/windows/toolchain.cmake" "$cache/toolchain.cmake"
  echo "$cache/toolchain.cmake"
}

# Configures, builds and installs one library for Windows into $prefix at the lowest priority,
# logged to $cache/log/NAME.log, and stamps it finished ($prefix/.NAME). A build cut short
# goes on where it stopped: configured once, then ninja resumes.
#   cross_build NAME WHAT SOURCE TOOLCHAIN_FILE [CMAKE_OPTION...]
cross_build() {
  local name=$1 what=$2 src=$3 tc=$4
  shift 4
  local dir=$cache/build/$name log=$cache/log/$name.log
  say "building $what for $triple (log: $log)"
  mkdir -p "$cache/log"
  [ -f "$dir/build.ninja" ] || \
  ORVEX_WINDOWS_PREFIX=$prefix "${low[@]}" cmake -G Ninja -S "$src" -B "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$tc" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >>"$log" 2>&1
  "${low[@]}" cmake --build "$dir" -j"$jobs" >>"$log" 2>&1
  cmake --install "$dir" >>"$log" 2>&1
  touch "$prefix/.$name"
}

build_qtbase() {
  [ -f "$prefix/.qtbase" ] && return 0
  local src tc
  src=$(fetch_source qt6-base "$(host_qt_version qt6-base-dev-tools)")
  tc=$(toolchain_file)
  # Bundled third-party libraries; no OpenGL (so no dynamic GL either), D-Bus or SQL; TLS
  # through Schannel. Debian's source lacks wintab.h, so no tablet events.
  cross_build qtbase "Qt base (the long one)" "$src" "$tc" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON \
    -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_sql=OFF -DFEATURE_tabletevent=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_openssl=OFF -DFEATURE_schannel=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_libpng=OFF -DFEATURE_system_libjpeg=OFF \
    -DFEATURE_system_doubleconversion=OFF
}

# One of Qt's add-on modules, built against the cross-built Qt base.
build_qtmodule() {
  local pkg=$1
  [ -f "$prefix/.$pkg" ] && return 0
  local src
  src=$(fetch_source "$pkg" "$(host_qt_version "$2")")
  cross_build "$pkg" "$pkg" "$src" "$prefix/lib/cmake/Qt6/qt.toolchain.cmake" "${release_flags[@]}" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
}

# libcurl with Schannel for TLS: no OpenSSL on Windows.
build_curl() {
  [ -f "$prefix/.curl" ] && return 0
  local src tc
  src=$(fetch_source curl "")
  tc=$(toolchain_file)
  cross_build curl libcurl "$src" "$tc" \
    -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON
}

toolchain() {
  need_packages g++-mingw-w64-x86-64-posix dpkg-dev cmake ninja-build qt6-base-dev-tools \
    qt6-base-dev libz-mingw-w64-dev libsimpleini-dev
  local t0=$SECONDS
  mkdir -p "$prefix/include"
  # One toolchain build at a time: two ninjas in one build folder would spoil it.
  exec 9>"$cache/.toolchain.lock"
  flock -n 9 || { echo "windows: another run is building the toolchain in $cache" >&2; exit 1; }
  # SimpleIni is one header; the mail library's configuration reader includes it.
  cp /usr/include/SimpleIni.h "$prefix/include/"
  build_curl
  build_qtbase
  build_qtmodule qt6-serialport qt6-serialport-dev
  build_qtmodule qt6-websockets qt6-websockets-dev
  build_qtmodule qt6-httpserver qt6-httpserver-dev
  say "toolchain ready in $cache ($((SECONDS - t0)) s)"
}

toolchain_ready() {
  local m
  for m in qtbase qt6-serialport qt6-websockets qt6-httpserver curl; do
    [ -f "$prefix/.$m" ] || return 1
  done
}

mingw_dll_dirs() {
  echo "$prefix/bin" /usr/x86_64-w64-mingw32/lib /usr/lib/gcc/$triple/*-posix
}

# Copies into the folder every DLL its programs and plugins import that is not Windows' own.
copy_imported_dlls() {
  local out=$1 changed=1 f dll dir
  while ((changed)); do
    changed=0
    while IFS= read -r f; do
      for dll in $(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'); do
        [ -e "$out/$dll" ] && continue
        for dir in $(mingw_dll_dirs); do
          if [ -f "$dir/$dll" ]; then
            cp "$dir/$dll" "$out/" && changed=1
            break
          fi
        done
      done
    done < <(find "$out" -name '*.exe' -o -name '*.dll')
  done
}

# -O2 as the Linux build has it: at -O3 GCC 12 warns falsely (-Wrestrict) inside
# std::string's operator+, and the build treats warnings as errors.
release_flags=(-DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG")

launcher() { command -v ccache >/dev/null && echo -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache; }

# agentqx.dll needs libcurl alone: built as a project of its own, so that it is there (and
# tested) also while Qt is not.
build_mail_library() {
  [ -f "$prefix/.curl" ] || { echo "windows: no libcurl in $cache yet; run: $0 toolchain" >&2; exit 1; }
  local dir=$tree/build-windows/mail
  say "cross-building agentqx.dll into $dir"
  ORVEX_WINDOWS_PREFIX=$prefix nice -n 10 cmake -S "$tree/mailagent" -B "$dir" -G Ninja $(launcher) \
    -DCMAKE_TOOLCHAIN_FILE="$(toolchain_file)" -DCMAKE_BUILD_TYPE=Release -DORVEX_WERROR=ON "${release_flags[@]}" \
    -DSIMPLEINI_INCLUDE_DIR="$prefix/include" >/dev/null
  ORVEX_WINDOWS_PREFIX=$prefix nice -n 10 cmake --build "$dir" -j"$jobs" --target agentqx
}

# The Windows programs of the Wine tests, each beside agentqx.dll and what it imports.
build_wine_tests() {
  local out=$tree/build-windows/wine-tests
  mkdir -p "$out"
  nice -n 10 $triple-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -static \
    -o "$out/com_port_probe.exe" "$tree/tests/windows/com_port_probe.cpp"
  nice -n 10 $triple-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -static -I"$tree/mailagent/include" \
    -o "$out/agentqx_driver.exe" "$tree/tests/windows/agentqx_driver.cpp"
  cp "$tree/build-windows/mail/agentqx.dll" "$out/"
  copy_imported_dlls "$out"
}

build() {
  build_mail_library
  build_wine_tests
  if ! toolchain_ready; then
    say "Qt for Windows is not complete in $cache: orvex-agent.exe and the folder wait for: $0 toolchain"
    return 0
  fi
  local dir=$tree/build-windows launcher=() t0=$SECONDS
  read -r -a launcher <<<"$(launcher)"
  say "cross-building the agent into $dir"
  ORVEX_WINDOWS_PREFIX=$prefix nice -n 10 cmake -S "$tree" -B "$dir" -G Ninja "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake" -DCMAKE_BUILD_TYPE=Release "${release_flags[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DORVEX_BUILD_TESTS=OFF -DORVEX_WERROR=ON \
    -DSIMPLEINI_INCLUDE_DIR="$prefix/include" >/dev/null
  ORVEX_WINDOWS_PREFIX=$prefix nice -n 10 cmake --build "$dir" -j"$jobs" --target orvex-agent orvex-client

  local out=$dir/orvex-windows
  rm -rf "$out" "$dir/orvex-windows.zip"
  mkdir -p "$out/platforms" "$out/styles" "$out/tls"
  cp "$dir/bin/orvex-agent.exe" "$dir/bin/orvex-client.exe" "$dir/mail/agentqx.dll" "$out/"
  cp "$prefix/plugins/platforms/qwindows.dll" "$out/platforms/"
  cp "$prefix/plugins/styles/"*.dll "$out/styles/" 2>/dev/null || rmdir "$out/styles"
  cp "$prefix/plugins/tls/qschannelbackend.dll" "$out/tls/"
  copy_imported_dlls "$out"
  x86_64-w64-mingw32-strip --strip-unneeded "$out"/*.exe "$out"/*.dll "$out"/*/*.dll
  (cd "$dir" && zip -qr orvex-windows.zip orvex-windows)
  say "folder $out ($(du -sh "$out" | cut -f1)), zip $dir/orvex-windows.zip ($(du -sh "$dir/orvex-windows.zip" | cut -f1)), $((SECONDS - t0)) s"
}

# A Wine prefix of the tests' own in the cache, made once.
wine_prefix() {
  export WINEPREFIX=$cache/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "making the Wine prefix $WINEPREFIX"
    nice -n 10 wine wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
  # The server's own messages (a dump of its objects when the pseudo-terminal of a COM port
  # hangs up) go to a log, not among the tests' lines.
  mkdir -p "$cache/log"
  wineserver -p10 2>>"$cache/log/wineserver.log" || true  # one already running serves
}

# Wine's serial layer on a pseudo-terminal: a COM port mapped to one, a line out, a line back.
test_com_port() {
  local link=$WINEPREFIX/dosdevices/com9
  /usr/bin/python3 - "$link" <<'PY' &
import os, select, sys, time, tty
master, slave = os.openpty()
tty.setraw(slave)
if os.path.lexists(sys.argv[1]):
    os.unlink(sys.argv[1])
os.symlink(os.ttyname(slave), sys.argv[1])
buf, end = b"", time.time() + 60
while time.time() < end and b"\n" not in buf:
    if select.select([master], [], [], 0.2)[0]:
        buf += os.read(master, 256)
os.write(master, b"pong " + buf)
time.sleep(2)
PY
  local echo=$!
  for _ in $(seq 50); do [ -L "$link" ] && break; sleep 0.1; done
  local rc=0
  nice -n 10 wine "$tree/build-windows/wine-tests/com_port_probe.exe" COM9 19200 | tr -d '\r' || rc=1
  wait "$echo" || true
  rm -f "$link"
  return $rc
}

run_tests() {
  need_packages wine64 wine python3-aiosmtpd
  build_mail_library
  build_wine_tests
  wine_prefix
  local failed=0
  say "test: a COM port on a pseudo-terminal under Wine"
  test_com_port || failed=1
  say "test: agentqx.dll under Wine"
  nice -n 10 /usr/bin/python3 "$tree/tests/windows/agentqx_wine_test.py" "$tree/build-windows/wine-tests" || failed=1
  return $failed
}

case $stage in
  toolchain) toolchain ;;
  curl) build_curl ;;
  build) build ;;
  test) run_tests ;;
  all) toolchain && build && run_tests ;;
  *) echo "usage: $0 [all|toolchain|build|test]" >&2; exit 2 ;;
esac
