#!/usr/bin/env bash
# Sets everything up and runs every test: unit, GUI (offscreen), against real
# mosquitto brokers that the tests start on free loopback ports, and end to
# end with the built program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
PUMP_BUILD_DIR="${PUMP_BUILD_DIR:-build}" bash scripts/build.sh -DPUMP_BUILD_TESTS=ON
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "${PUMP_BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" --timeout 300
