#!/usr/bin/env bash
# Sets everything up and runs every test: unit, GUI (offscreen), against real
# mosquitto brokers that the tests start on free loopback ports, and end to
# end with the built program.
#
#   bash scripts/test.sh          the build with the window, all its tests
#   bash scripts/test.sh --ci     also: warnings as errors, the core's tests in
#                                 the build without the window (build-server/)
#                                 and under AddressSanitizer and UBSan
#                                 (build-asan/), as CI runs them
set -euo pipefail
cd "$(dirname "$0")/.."
ci=0
for arg in "$@"; do
  case "$arg" in
    --ci) ci=1 ;;
    *) echo "scripts/test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
jobs="$(nproc)"
step() { printf '\n=== %s (%s)\n' "$*" "$(date +%H:%M:%S)"; }

step "the folders' includes and links against CONTRIBUTING.md"
python3 scripts/check-layout.py

bash scripts/install-deps.sh
strict=()
[ $ci -eq 1 ] && strict=(-DPUMP_WARNINGS_AS_ERRORS=ON)

step "the program with the window, and all tests"
PUMP_BUILD_DIR="${PUMP_BUILD_DIR:-build}" bash scripts/build.sh -DPUMP_BUILD_TESTS=ON "${strict[@]}"
QT_QPA_PLATFORM=offscreen ctest --test-dir "${PUMP_BUILD_DIR:-build}" --output-on-failure -j"$jobs" --timeout 300
[ $ci -eq 0 ] && exit 0

step "the build without the window: no Qt, the core's tests"
PUMP_BUILD_DIR=build-server bash scripts/build.sh -DPUMP_GUI=OFF -DPUMP_BUILD_TESTS=ON "${strict[@]}"
if ldd build-server/src/app/pump-simulator | grep -i -E 'libqt|libx11|libxcb'; then
  echo "scripts/test.sh: the build without the window links Qt or X" >&2
  exit 1
fi
ctest --test-dir build-server --output-on-failure -j"$jobs" --timeout 300 -L core

step "the core's tests under AddressSanitizer and UBSan"
PUMP_BUILD_TYPE=Debug PUMP_BUILD_DIR=build-asan bash scripts/build.sh -DPUMP_GUI=OFF -DPUMP_BUILD_TESTS=ON \
  -DPUMP_SANITIZE=ON "${strict[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 -L core
