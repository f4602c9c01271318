#!/usr/bin/env bash
# Tests the Windows build on Linux: the zip that scripts/windows-build.sh
# made is unpacked and run under Wine (a prefix of its own in
# build-windows/wine-prefix, set to Windows 10) on Xvfb, against a mosquitto
# started here on 127.0.0.1:
#   - the unit tests built for Windows (PUMP_UNIT_TESTS_ONLY);
#   - headless mode: CONNECT fields, records in the record format, "ON" shown
#     as 开机 in UTF-8 console output, Ctrl+C -> DISCONNECT and exit 0;
#   - the settings file under %LOCALAPPDATA%\pump-simulator\ and the warning
#     for one that others may read;
#   - TLS with a CA made at test time;
#   - a fleet of 200 pumps: connect, publish, stats line, clean stop;
#   - the window: title, the Chinese form (screenshots in build-windows/),
#     the button connects and reports, closing it sends DISCONNECT.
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

# The zip, unpacked as a user would; the test programs (and the Qt module
# only they use) are added beside the program, so they load the zip's DLLs.
rm -rf "$TESTDIR"
mkdir -p "$TESTDIR"
unzip -q "$ZIP" -d "$TESTDIR"
FOLDER="$TESTDIR/$NAME"
[ -e "$FOLDER/pump-simulator.exe" ] || die "the zip has no $NAME/pump-simulator.exe"
find "$OUT/build/tests" -name 'test_*.exe' -exec cp {} "$FOLDER/" \;
QT_DIR="${PUMP_WINDOWS_DEPS:-$OUT/deps}/qt"
cp "$QT_DIR/bin/Qt6Test.dll" "$FOLDER/"
x86_64-w64-mingw32-gcc-posix -municode -O1 -o "$TESTDIR/close-window.exe" "$ROOT/scripts/windows/close-window.c"

if [ ! -e "$WINEPREFIX/.pump-win10" ]; then
  log "making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  # A new prefix says Windows 7; Qt 6 wants 10.
  wine winecfg -v win10 >/dev/null 2>&1
  touch "$WINEPREFIX/.pump-win10"
fi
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
python3 "$ROOT/scripts/windows/wine-tests.py" --folder "$FOLDER" --prefix "$WINEPREFIX" --work "$TESTDIR/work" \
  --out "$OUT" --display ":$display" --close-window "$TESTDIR/close-window.exe" "${only[@]}"
rc=$?
set -e
log "finished in $(( $(date +%s) - started )) s"
exit $rc
