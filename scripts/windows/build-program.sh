#!/usr/bin/env bash
# The second stage of scripts/windows-build.sh: the program from the project's
# own CMakeLists (cross-compiled with cmake/mingw-w64-x86_64.cmake against the
# libraries of the first stage), then the portable folder and its zip:
#
#   build-windows/build/                        the CMake build tree
#   build-windows/pump-simulator-<version>-win64/   the folder the zip holds
#   build-windows/pump-simulator-<version>-win64.zip
#
# The folder holds pump-simulator.exe, every DLL it loads (Qt with its
# Windows platform and style plugins, Qt Charts for the twin's window and the
# OpenGL modules it links, libmosquitto, libuv, libmicrohttpd,
# OpenSSL, the MinGW runtime), a README.txt for Windows users and the
# licences of what is bundled. Before zipping, every DLL that the exe or a
# bundled DLL imports is checked to be in the folder or part of Windows.
#
# Run it through scripts/windows-build.sh, which exports nothing it needs:
# the paths are worked out here the same way.
set -euo pipefail

ROOT="${PUMP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$ROOT"
OUT="$ROOT/build-windows"
DEPS="${PUMP_WINDOWS_DEPS:-$OUT/deps}"
DEPS="$(cd "$DEPS" && pwd)"
PREFIX="$DEPS/prefix"
QT_DIR="$DEPS/qt"
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"
JOBS="${PUMP_WINDOWS_JOBS:-$(nproc)}"
BUILD="$OUT/build"
mkdir -p "$OUT"
GCC_RUNTIME=/usr/lib/gcc/x86_64-w64-mingw32/12-posix
MINGW_LIB=/usr/x86_64-w64-mingw32/lib
OBJDUMP=x86_64-w64-mingw32-objdump

log() { printf '[windows-build %s] %s\n' "$(date +%H:%M:%S)" "$*"; }
die() { printf 'windows-build: %s\n' "$*" >&2; exit 1; }

for stamp in qt openssl libuv mosquitto microhttpd googletest; do
  [ -e "$DEPS/stamps/$stamp.done" ] || die "the library $stamp is not built yet in $DEPS: run scripts/windows-build.sh"
done
# Qt Charts draws the twin window's chart. Where its source could not be
# fetched (scripts/windows-build.sh says so), the program is built without
# the chart: the twin's panel then has everything else.
if [ -e "$DEPS/stamps/qtcharts.done" ]; then
  chart=ON
else
  chart=OFF
  log "Qt Charts is not built in $DEPS: the twin window is built without its chart"
fi

VERSION="$(sed -n 's/^project(pump-simulator VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
[ -n "$VERSION" ] || die "no version found in CMakeLists.txt"
NAME="pump-simulator-$VERSION-win64"
started=$(date +%s)

# --- Configure and build -----------------------------------------------------
# pkg-config must see the cross-built libraries and nothing of Linux's.
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"
export PKG_CONFIG_PATH=""
unset PKG_CONFIG_SYSROOT_DIR
log "configuring the program in $BUILD"
# The Qt build tree is Qt's prefix, used where it stands; moc, rcc and uic
# come from Linux's Qt of the same version (QT_HOST_PATH).
cmake -S "$ROOT" -B "$BUILD" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$PREFIX;$QT_DIR" -DCMAKE_FIND_ROOT_PATH="$PREFIX;$QT_DIR" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DOPENSSL_ROOT_DIR="$PREFIX" \
  -DPUMP_TWIN_CHART=$chart -DPUMP_BUILD_TESTS=ON -DPUMP_UNIT_TESTS_ONLY=ON >"$OUT/configure.log" 2>&1 \
  || { tail -n 30 "$OUT/configure.log" >&2; die "configuring failed: see $OUT/configure.log"; }
log "building"
cmake --build "$BUILD" -j"$JOBS" >"$OUT/build.log" 2>&1 \
  || { grep -m 20 -B 2 -A 8 'error' "$OUT/build.log" >&2 || tail -n 30 "$OUT/build.log" >&2
       die "building failed: see $OUT/build.log"; }

# --- The folder ---------------------------------------------------------------
STAGE="$OUT/$NAME"
rm -rf "$STAGE"
mkdir -p "$STAGE/platforms" "$STAGE/styles" "$STAGE/licenses"
log "collecting $NAME"

one() { # the single file matching a pattern, or fail naming the pattern
  local matches=()
  for f in $1; do [ -e "$f" ] && matches+=("$f"); done
  [ ${#matches[@]} -eq 1 ] || die "expected one file for $1, found ${#matches[@]}"
  printf '%s\n' "${matches[0]}"
}

cp "$BUILD/src/app/pump-simulator.exe" "$STAGE/"
# Charts draws the twin's chart; it imports OpenGL and OpenGLWidgets.
modules=(Core Gui Widgets Network)
[ "$chart" = ON ] && modules+=(Charts OpenGL OpenGLWidgets)
for module in "${modules[@]}"; do
  cp "$(one "$QT_DIR/bin/Qt6$module.dll")" "$STAGE/"
done
cp "$(one "$QT_DIR/plugins/platforms/qwindows.dll")" "$STAGE/platforms/"
cp "$(one "$QT_DIR/plugins/styles/qwindowsvistastyle.dll")" "$STAGE/styles/"
cp "$(one "$PREFIX/bin/libmosquitto*.dll")" "$STAGE/"
cp "$(one "$PREFIX/bin/*uv*.dll")" "$STAGE/"
cp "$(one "$PREFIX/bin/libmicrohttpd*.dll")" "$STAGE/"
cp "$(one "$PREFIX/bin/libssl-3*.dll")" "$(one "$PREFIX/bin/libcrypto-3*.dll")" "$STAGE/"
cp "$GCC_RUNTIME/libstdc++-6.dll" "$GCC_RUNTIME/libgcc_s_seh-1.dll" "$MINGW_LIB/libwinpthread-1.dll" "$STAGE/"
# Qt looks for its plugins beside the exe, and nowhere else: not in the
# folder that Qt was built in, which a Windows machine does not have.
printf '[Paths]\r\nPrefix = .\r\nPlugins = .\r\n' >"$STAGE/qt.conf"

# Licences: Debian's copyright file of each source package, and the
# licence texts that upstream ships beside its sources.
licence() { # NAME FILES...
  local name="$1"; shift
  mkdir -p "$STAGE/licenses/$name"
  for f in "$@"; do
    [ -e "$f" ] || die "licence file $f is missing"
    cp -r "$f" "$STAGE/licenses/$name/"
  done
}
SRC="$DEPS/src"
licence qt6-base "$SRC/qt6-base-src/debian/copyright" "$SRC/qt6-base-src/LICENSES"
# Qt Charts from Debian's source package has Debian's copyright file; from
# the upstream tarball (--sources), its own licences alone.
if [ "$chart" = ON ]; then
  charts_licences=("$SRC/qt6-charts-src/LICENSES")
  [ -e "$SRC/qt6-charts-src/debian/copyright" ] && charts_licences+=("$SRC/qt6-charts-src/debian/copyright")
  licence qt6-charts "${charts_licences[@]}"
fi
licence mosquitto "$SRC/mosquitto-src/debian/copyright" "$SRC/mosquitto-src/LICENSE.txt" \
  "$SRC/mosquitto-src/epl-v20" "$SRC/mosquitto-src/edl-v10"
licence libuv "$SRC/libuv1-src/debian/copyright" "$SRC/libuv1-src/LICENSE"
licence libmicrohttpd "$SRC/libmicrohttpd-src/debian/copyright" "$SRC/libmicrohttpd-src/COPYING"
licence openssl "$SRC/openssl-src/debian/copyright" "$SRC/openssl-src/LICENSE.txt"
# Header only, compiled into the exe.
licence nlohmann-json "$SRC/nlohmann-json3-src/debian/copyright" "$SRC/nlohmann-json3-src/LICENSE.MIT"
licence gcc-runtime /usr/share/doc/gcc-mingw-w64-base/copyright
licence mingw-w64-winpthreads /usr/share/doc/mingw-w64-common/copyright
cp "$ROOT/scripts/windows/mosquitto-external-loop.patch" "$STAGE/licenses/mosquitto/"

# The program's own licence (GPL-3.0-or-later), with Windows line ends.
sed 's/$/\r/' "$ROOT/LICENSE" >"$STAGE/LICENSE.txt"
sed "s/@VERSION@/$VERSION/g" "$ROOT/scripts/windows/README.txt" | sed 's/$/\r/' >"$STAGE/README.txt"

# --- Every imported DLL is in the folder or part of Windows -------------------
# Windows' own DLLs, as the program and Qt import them. Anything else must be
# bundled: a DLL that is neither is named and the build fails.
system_dll() {
  case "${1,,}" in
    api-ms-win-*|ext-ms-win-*) return 0 ;;
    kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ole32.dll|oleaut32.dll|comdlg32.dll) return 0 ;;
    ws2_32.dll|iphlpapi.dll|userenv.dll|msvcrt.dll|ntdll.dll|imm32.dll|winmm.dll|version.dll) return 0 ;;
    netapi32.dll|uxtheme.dll|dwmapi.dll|shcore.dll|dwrite.dll|d3d9.dll|d3d11.dll|d3d12.dll|dxgi.dll) return 0 ;;
    authz.dll|wtsapi32.dll|crypt32.dll|bcrypt.dll|mpr.dll|setupapi.dll|winspool.drv|opengl32.dll) return 0 ;;
    dnsapi.dll|secur32.dll|rpcrt4.dll|shlwapi.dll|comctl32.dll|dbghelp.dll|psapi.dll|mswsock.dll) return 0 ;;
    usp10.dll|wininet.dll|winhttp.dll|ncrypt.dll|normaliz.dll|powrprof.dll|d2d1.dll|dcomp.dll) return 0 ;;
  esac
  return 1
}
missing=()
while IFS= read -r -d '' binary; do
  while IFS= read -r dll; do
    [ -e "$STAGE/$dll" ] && continue
    # Windows matches DLL names without regard to case.
    [ -n "$(find "$STAGE" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
    system_dll "$dll" && continue
    missing+=("$dll (imported by ${binary#"$STAGE"/})")
  done < <("$OBJDUMP" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
done < <(find "$STAGE" -iname '*.exe' -print0 -o -iname '*.dll' -print0)
if [ ${#missing[@]} -gt 0 ]; then
  printf 'windows-build: not in %s and not part of Windows:\n' "$NAME" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

ZIP="$OUT/$NAME.zip"
rm -f "$ZIP"
(cd "$OUT" && zip -q -r -9 "$ZIP" "$NAME")
log "$ZIP: $(du -k "$ZIP" | cut -f1) KiB ($(find "$STAGE" -type f | wc -l) files), made in $(( $(date +%s) - started )) s"
