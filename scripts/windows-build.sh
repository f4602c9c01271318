#!/usr/bin/env bash
# Builds the 64-bit Windows program on Linux with MinGW-w64, from the same
# CMakeLists as the Linux build, and packs it as
# build-windows/pump-simulator-<version>-win64.zip.
#
# The C and C++ libraries (Qt, libmosquitto, libuv, libmicrohttpd, OpenSSL,
# yaml-cpp, nlohmann/json, googletest) are compiled from Debian's own source
# packages, so Windows gets the versions Linux links against. They are built once into a
# cache (build-windows/deps, or PUMP_WINDOWS_DEPS=DIR) and reused: the first
# run takes hours (Qt, then Qt Charts), a later one only rebuilds the project.
#
#   bash scripts/windows-build.sh            libraries (when missing), program, zip
#   bash scripts/windows-build.sh --deps     the libraries only
#   bash scripts/windows-build.sh --skip-qt  the libraries but Qt (while a Qt
#                                            build runs elsewhere on the cache)
#   bash scripts/windows-build.sh --sources DIR
#                                            (or PUMP_WINDOWS_SOURCES=DIR) takes
#                                            the tarballs pinned below from DIR
#                                            where it has them, each checked
#                                            against its SHA-256: an offline
#                                            build, or one whose mirror lacks them
#
# The machine's apt configuration is not changed: sources are fetched through
# scripts/windows/debian-src.sources with an apt state of the cache's own.
set -euo pipefail

ROOT="${PUMP_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$ROOT"
OUT="$ROOT/build-windows"
DEPS="${PUMP_WINDOWS_DEPS:-$OUT/deps}"
mkdir -p "$DEPS"
DEPS="$(cd "$DEPS" && pwd)"
PREFIX="$DEPS/prefix"
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"
JOBS="${PUMP_WINDOWS_JOBS:-$(nproc)}"
HOST=x86_64-w64-mingw32
only_deps=0
skip_qt=0
SOURCES="${PUMP_WINDOWS_SOURCES:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --deps) only_deps=1 ;;
    --skip-qt) skip_qt=1; only_deps=1 ;;
    --sources) [ $# -ge 2 ] || { echo "windows-build: --sources needs a folder" >&2; exit 2; }
               SOURCES="$2"; shift ;;
    --sources=*) SOURCES="${1#--sources=}" ;;
    *) printf 'windows-build: unknown option %s\n' "$1" >&2; exit 2 ;;
  esac
  shift
done

log() { printf '[windows-build %s] %s\n' "$(date +%H:%M:%S)" "$*"; }
die() { printf 'windows-build: %s\n' "$*" >&2; exit 1; }

# Source tarballs that may come from a local folder instead of Debian's
# mirror (--sources): the source package they stand for, the file, and its
# SHA-256. Qt Charts 6.4.2 is the version of Debian 12's qt6-charts, whose
# tarballs the mirror does not always serve.
pinned_sources=(
  "qt6-charts qtcharts-everywhere-src-6.4.2.tar.xz e3686c776025ca22f2a3a31d6940a06089502854a50c6d46648aa7cb05e0fa07"
)
# Every pinned file the folder holds is checked now, before hours of
# building: a file that differs ends the build.
if [ -n "$SOURCES" ]; then
  [ -d "$SOURCES" ] || die "--sources: \"$SOURCES\" is not a folder"
  SOURCES="$(cd "$SOURCES" && pwd)"
  for entry in "${pinned_sources[@]}"; do
    read -r _ file sum <<<"$entry"
    [ -f "$SOURCES/$file" ] || continue
    actual="$(sha256sum "$SOURCES/$file" | cut -d' ' -f1)"
    [ "$actual" = "$sum" ] || die "$SOURCES/$file is not the pinned one (SHA-256 $actual, expected $sum)"
    log "$file: from $SOURCES, SHA-256 checked"
  done
fi

# --- Host tools ------------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  cmake ninja-build pkg-config make perl autoconf automake libtool
  dpkg-dev xz-utils zip unzip
  # Qt's host tools (moc, rcc, uic) of the same version as the Qt we build
  qt6-base-dev qt6-base-dev-tools
  # running and testing under Wine (scripts/windows-test.sh); fonts-wine is
  # Wine's own Tahoma, the font Windows' dialog font names map to in a Wine
  # prefix (a recommendation of libwine, which --no-install-recommends drops)
  wine wine64 xvfb fonts-wine
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  log "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# --- Sources ---------------------------------------------------------------
APT_DIR="$DEPS/apt"
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/parts" "$DEPS/src" "$DEPS/stamps"
cp "$ROOT/scripts/windows/debian-src.sources" "$APT_DIR/parts/"
apt_src() {
  apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APT_DIR/parts" \
    -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache" \
    -o APT::Sandbox::User=root "$@"
}
if [ ! -e "$DEPS/stamps/apt-lists" ]; then
  log "reading Debian's source lists"
  apt_src update >/dev/null
  touch "$DEPS/stamps/apt-lists"
fi

# local_source NAME -> unpacks the pinned tarball of NAME from --sources
# (checked above) and prints its folder; fails when there is none.
local_source() {
  local entry pkg file sum
  [ -n "$SOURCES" ] || return 1
  for entry in "${pinned_sources[@]}"; do
    read -r pkg file sum <<<"$entry"
    [ "$pkg" = "$1" ] && [ -f "$SOURCES/$file" ] || continue
    rm -rf "$DEPS/src/$pkg-src"
    mkdir -p "$DEPS/src/$pkg-src"
    tar -xf "$SOURCES/$file" -C "$DEPS/src/$pkg-src" --strip-components=1 || return 1
    printf '%s\n' "$DEPS/src/$pkg-src"
    return 0
  done
  return 1
}

# unpack NAME -> prints the unpacked source folder: a pinned tarball from
# --sources, else Debian's source package. The newest version is tried
# first; a security update whose files the mirror no longer serves falls
# back to the release's own version.
unpack() {
  local name="$1" dir
  dir="$(find "$DEPS/src" -maxdepth 1 -type d -name "$name-[0-9]*" -o -maxdepth 1 -type d -name "$name-src" | head -n1)"
  if [ -z "$dir" ] && dir="$(local_source "$name")"; then
    log "$name: from $SOURCES" >&2
  elif [ -z "$dir" ]; then
    (cd "$DEPS/src" && { apt_src source --download-only "$name" >/dev/null 2>&1 \
        || apt_src source --download-only "$name/bookworm" >/dev/null; }) \
      || die "could not fetch the source package $name"
    local dsc
    dsc="$(ls -t "$DEPS/src/${name}"_*.dsc | head -n1)"
    (cd "$DEPS/src" && dpkg-source --no-check -x "$(basename "$dsc")" "$name-src" >/dev/null)
    dir="$DEPS/src/$name-src"
  fi
  printf '%s\n' "$dir"
}

stamp() { [ -e "$DEPS/stamps/$1.done" ]; }
done_stamp() { touch "$DEPS/stamps/$1.done"; log "$1 done"; }

cmake_dep() { # NAME SOURCE-DIR extra cmake args...
  local name="$1" src="$2"; shift 2
  cmake -S "$src" -B "$DEPS/build/$name" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DCMAKE_FIND_ROOT_PATH="$PREFIX" "$@" >"$DEPS/build-$name.log" 2>&1 \
    || die "configuring $name failed: see $DEPS/build-$name.log"
  cmake --build "$DEPS/build/$name" -j"$JOBS" >>"$DEPS/build-$name.log" 2>&1 \
    || die "building $name failed: see $DEPS/build-$name.log"
  cmake --install "$DEPS/build/$name" >>"$DEPS/build-$name.log" 2>&1 \
    || die "installing $name failed: see $DEPS/build-$name.log"
}

# --- Qt 6 (Core, Gui, Widgets, Network, Test; Windows platform and style) ---
# First, since it takes longest and needs none of the others.
# Only the modules and plugins the program uses are built, and the build tree
# is Qt's prefix (no install step): CMAKE_INSTALL_PREFIX is the build folder,
# which Qt takes as a build to be used where it stands.
# The offscreen platform plugin is for the test programs only (they run
# without a window, as on Linux); the zip does not carry it.
QT_DIR="$DEPS/qt"
qt_targets=(Core Gui Widgets Network Test
            QWindowsIntegrationPlugin QWindowsVistaStylePlugin QOffscreenIntegrationPlugin)
qt_plugin_files=(platforms/qwindows.dll styles/qwindowsvistastyle.dll platforms/qoffscreen.dll)
if [ $skip_qt -eq 0 ] && ! stamp qt; then
  src="$(unpack qt6-base)"
  log "building Qt from $(basename "$src") (the long part: about 1.5 hours on 2 cores)"
  mkdir -p "$QT_DIR"
  # Debian's +dfsg tarball has no wintab header: tablet events off.
  # OpenGL stays on: the Windows platform plugin does not build without it.
  cmake -S "$src" -B "$QT_DIR" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$QT_DIR" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_ssl=OFF -DFEATURE_system_zlib=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_testlib=ON -DFEATURE_network=ON \
    >"$DEPS/build-qt.log" 2>&1 || die "configuring Qt failed: see $DEPS/build-qt.log"
  cmake --build "$QT_DIR" -j"$JOBS" --target "${qt_targets[@]}" >>"$DEPS/build-qt.log" 2>&1 \
    || die "building Qt failed: see $DEPS/build-qt.log"
  done_stamp qt
elif [ $skip_qt -eq 0 ]; then
  # A cache built before a plugin joined the list gets just that plugin (a
  # few minutes), not a new Qt build.
  for f in "${qt_plugin_files[@]}"; do
    if [ ! -e "$QT_DIR/plugins/$f" ]; then
      log "building the Qt plugins missing from the cache ($f)"
      cmake --build "$QT_DIR" -j"$JOBS" --target "${qt_targets[@]}" >>"$DEPS/build-qt.log" 2>&1 \
        || die "building Qt failed: see $DEPS/build-qt.log"
      break
    fi
  done
fi

# --- Qt Charts (the twin window's chart) --------------------------------------
# Built against the Qt above with Qt's own module script, into Qt's build
# tree like the rest of Qt; only the Charts library. It links Qt's OpenGL
# modules, which the qtbase step above does not build unless asked.
# Debian's mirror does not always serve its source (the .dsc but not the
# tarballs): give the upstream tarball with --sources then. Without either
# the program is built without the chart, and a later run builds Qt Charts
# once the source can be had.
if [ $skip_qt -eq 0 ] && ! stamp qtcharts && ! src="$(unpack qt6-charts)"; then
  log "Qt Charts' source could not be fetched: the twin window is built without its chart"
elif [ $skip_qt -eq 0 ] && ! stamp qtcharts; then
  log "building Qt Charts from $(basename "$src")"
  cmake --build "$QT_DIR" -j"$JOBS" --target OpenGL OpenGLWidgets >>"$DEPS/build-qt.log" 2>&1 \
    || die "building Qt's OpenGL modules failed: see $DEPS/build-qt.log"
  rm -rf "$DEPS/build/qtcharts"; mkdir -p "$DEPS/build/qtcharts"
  (cd "$DEPS/build/qtcharts" \
    && "$QT_DIR/bin/qt-configure-module" "$src" -- -Wno-dev -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    && cmake --build . -j"$JOBS" --target Charts) >"$DEPS/build-qtcharts.log" 2>&1 \
    || die "building Qt Charts failed: see $DEPS/build-qtcharts.log"
  done_stamp qtcharts
fi

# --- OpenSSL 3.0 -----------------------------------------------------------
if ! stamp openssl; then
  src="$(unpack openssl)"
  log "building OpenSSL from $(basename "$src")"
  rm -rf "$DEPS/build/openssl"; mkdir -p "$DEPS/build/openssl"
  (cd "$DEPS/build/openssl" \
    && "$src/Configure" mingw64 --cross-compile-prefix=$HOST- --prefix="$PREFIX" --libdir=lib \
         shared no-tests no-legacy \
    && make -j"$JOBS" build_sw && make install_sw) >"$DEPS/build-openssl.log" 2>&1 \
    || die "building OpenSSL failed: see $DEPS/build-openssl.log"
  done_stamp openssl
fi

# --- libuv -----------------------------------------------------------------
if ! stamp libuv; then
  src="$(unpack libuv1)"
  log "building libuv"
  cmake_dep libuv "$src" -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF
  done_stamp libuv
fi

# --- libmosquitto (library only, with TLS) ---------------------------------
if ! stamp mosquitto; then
  src="$(unpack mosquitto)"
  for p in mosquitto-external-loop mosquitto-import-library; do
    if [ ! -e "$src/.pump-patched-$p" ]; then
      patch -d "$src" -p1 <"$ROOT/scripts/windows/$p.patch" >/dev/null
      touch "$src/.pump-patched-$p"
    fi
  done
  log "building libmosquitto"
  cmake_dep mosquitto "$src" -DWITH_TLS=ON -DWITH_TLS_PSK=ON -DOPENSSL_ROOT_DIR="$PREFIX" \
    -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
    -DDOCUMENTATION=OFF -DWITH_CJSON=OFF -DWITH_THREADING=OFF -DWITH_LIB_CPP=OFF \
    -DWITH_STATIC_LIBRARIES=OFF -DWITH_SRV=OFF
  done_stamp mosquitto
fi

# --- libmicrohttpd (HTTP only; the metrics endpoint serves no TLS) ----------
# Threads: "auto" picks Windows' own on MinGW. libmicrohttpd 0.9.75's
# configure looks for them only in auto mode, so --with-threads=w32 fails.
if ! stamp microhttpd; then
  src="$(unpack libmicrohttpd)"
  log "building libmicrohttpd"
  rm -rf "$DEPS/build/microhttpd"; mkdir -p "$DEPS/build/microhttpd"
  (cd "$DEPS/build/microhttpd" \
    && "$src/configure" --host=$HOST --prefix="$PREFIX" --enable-shared --disable-static \
         --disable-https --without-gnutls --disable-doc --disable-examples --disable-curl \
         --disable-nls --with-threads=auto \
    && make -j"$JOBS" -C src/microhttpd && make -C src/microhttpd install \
    && make -C src/include install && make install-pkgconfigDATA) >"$DEPS/build-microhttpd.log" 2>&1 \
    || die "building libmicrohttpd failed: see $DEPS/build-microhttpd.log"
  done_stamp microhttpd
fi

# --- yaml-cpp --------------------------------------------------------------
if ! stamp yaml-cpp; then
  src="$(unpack yaml-cpp)"
  log "building yaml-cpp"
  cmake_dep yaml-cpp "$src" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
  done_stamp yaml-cpp
fi

# --- nlohmann/json ----------------------------------------------------------
# Header only: its own CMake install puts the headers and its CMake package
# into the prefix, where the program's find_package(nlohmann_json) looks
# (the toolchain file keeps the host's /usr/include out of the search).
if ! stamp nlohmann-json; then
  src="$(unpack nlohmann-json3)"
  log "installing nlohmann/json"
  cmake_dep nlohmann-json "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=ON
  done_stamp nlohmann-json
fi

# --- googletest (for the tests built for Windows) ---------------------------
if ! stamp googletest; then
  src="$(unpack googletest)"
  log "building googletest"
  cmake_dep googletest "$src" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF
  done_stamp googletest
fi

log "libraries ready in $PREFIX"
[ $only_deps -eq 1 ] && exit 0

# --- The program ------------------------------------------------------------
exec bash "$ROOT/scripts/windows/build-program.sh"
