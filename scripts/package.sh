#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds into build/
# (or $PUMP_BUILD_DIR) as scripts/build.sh does, without the tests, and has
# CPack write build/pump-simulator_<version>_<arch>.deb. Extra arguments go
# to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${PUMP_BUILD_DIR:-build}"
PUMP_BUILD_DIR="$build_dir" bash scripts/build.sh -DPUMP_BUILD_TESTS=OFF "$@"
# An older package left in build/ would go into a container image beside
# the new one.
rm -f "$build_dir"/pump-simulator_*.deb
cpack --config "$build_dir/CPackConfig.cmake" -B "$build_dir"
ls "$build_dir"/pump-simulator_*.deb
