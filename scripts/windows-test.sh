#!/usr/bin/env bash
# Tests the Windows build on Linux: the zip that scripts/windows-build.sh
# made is unpacked and run under Wine (a prefix of its own in
# build-windows/wine-prefix, set to Windows 10) on Xvfb, against a mosquitto
# started here on 127.0.0.1:
#   - the unit tests built for Windows (PUMP_UNIT_TESTS_ONLY), on Qt's
#     offscreen platform;
#   - headless mode: CONNECT fields, records in the record format, "ON" shown
#     as 开机 in UTF-8 console output, Ctrl+C -> DISCONNECT and exit 0;
#   - closing the console (the close event as Windows' console host delivers
#     it) stops headless mode and the fleet with DISCONNECT and exit 0;
#   - the settings file under %LOCALAPPDATA%\pump-simulator\ and the warning
#     for one that others may read;
#   - TLS with a CA made at test time;
#   - a fleet of 200 pumps: connect, publish, stats line, clean stop;
#   - the window: title, the Chinese form (screenshots in build-windows/),
#     the button connects and reports, closing it sends DISCONNECT;
#   - the twin's window (--twin): local on and a fault button pressed from
#     the keyboard, and the next record on the wire says "fault".
# Not part of .ci/run: it needs the Windows build, whose first run is long.
#
#   bash scripts/windows-test.sh [--only W1,W2]   runs the checks whose names hold W1 or W2
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$ROOT/build-windows"
VERSION="$(sed -n 's/^project(pump-simulator VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
NAME="pump-simulator-$VERSION-win64"
ZIP="$OUT/$NAME.zip"
TESTDIR="$OUT/wine-test"
export WINEPREFIX="$OUT/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
only=()
[ "${1:-}" = "--only" ] && only=(--only "$2")

log() { printf '[windows-test %s] %s\n' "$(date +%H:%M:%S)" "$*"; }
die() { printf 'windows-test: %s\n' "$*" >&2; exit 1; }

[ -e "$ZIP" ] || die "$ZIP is missing: run scripts/windows-build.sh first"
for tool in wine wineboot winepath Xvfb xdotool import mosquitto mosquitto_sub mosquitto_pub openssl unzip \
            x86_64-w64-mingw32-gcc-posix python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/windows-build.sh installs the packages)"
done
started=$(date +%s)

# The zip, unpacked as a user would. The test programs get a folder of their
# own beside it: the zip's files as hard links (so the tests load the very
# DLLs the zip carries), the Qt module only they use, and Qt's offscreen
# platform plugin, on which they run without a window as on Linux. The zip's
# folder stays as the user gets it for the checks of the program.
rm -rf "$TESTDIR"
mkdir -p "$TESTDIR"
unzip -q "$ZIP" -d "$TESTDIR"
FOLDER="$TESTDIR/$NAME"
[ -e "$FOLDER/pump-simulator.exe" ] || die "the zip has no $NAME/pump-simulator.exe"
QT_DIR="${PUMP_WINDOWS_DEPS:-$OUT/deps}/qt"
for f in bin/Qt6Test.dll plugins/platforms/qoffscreen.dll; do
  [ -e "$QT_DIR/$f" ] || die "$QT_DIR/$f is missing: run scripts/windows-build.sh (it builds what the cache lacks)"
done
UNIT="$TESTDIR/unit-tests"
cp -al "$FOLDER" "$UNIT"
# The test programs the build defines now, not whatever an older build left.
for name in $(ctest --test-dir "$OUT/build" -N | sed -n 's/^ *Test *#[0-9]*: *//p'); do
  program="$(find "$OUT/build/tests" -name "$name.exe" -print -quit)"
  [ -n "$program" ] || die "the test program $name.exe was not built"
  cp "$program" "$UNIT/"
done
cp "$QT_DIR/bin/Qt6Test.dll" "$UNIT/"
cp "$QT_DIR/plugins/platforms/qoffscreen.dll" "$UNIT/platforms/"
for helper in close-window console-event; do
  x86_64-w64-mingw32-gcc-posix -municode -O1 -o "$TESTDIR/$helper.exe" "$ROOT/scripts/windows/$helper.c"
done

if [ ! -e "$WINEPREFIX/.pump-win10" ]; then
  log "making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  # A new prefix says Windows 7; Qt 6 wants 10.
  wine winecfg -v win10 >/dev/null 2>&1
  touch "$WINEPREFIX/.pump-win10"
fi
# Wine's own fonts (Tahoma, which Windows' dialog font names map to in a
# Wine prefix). Debian's Wine 8.0 does not load them from where fonts-wine
# puts them: its font loader asks for "Z:\usr\share\wine\../fonts", which
# is not found (WINEDEBUG=+file shows it), and Tahoma then falls back to
# whatever fontconfig has: here DejaVu Math TeX Gyre, in which Qt's line
# edits draw no text at all. In the prefix's own font folder Wine finds them.
[ -d /usr/share/wine/fonts ] && [ -e /usr/share/wine/fonts/tahoma.ttf ] \
  || die "Wine's fonts are missing (Debian package fonts-wine; scripts/windows-build.sh installs it)"
for font in /usr/share/wine/fonts/*; do
  ln -sf "$font" "$WINEPREFIX/drive_c/windows/Fonts/"
done
log "Wine prefix ready: $(wine cmd /c ver 2>/dev/null | tr -d '\r' | grep -m1 Windows)"

# A display of our own for the window and the unit tests.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

set +e
python3 "$ROOT/scripts/windows/wine-tests.py" --folder "$FOLDER" --unit-folder "$UNIT" --prefix "$WINEPREFIX" --work "$TESTDIR/work" \
  --out "$OUT" --display ":$display" --close-window "$TESTDIR/close-window.exe" \
  --console-event "$TESTDIR/console-event.exe" "${only[@]}"
rc=$?
set -e
log "finished in $(( $(date +%s) - started )) s"
exit $rc
