#!/usr/bin/env bash
# What a scenario costs the generator, against one local mosquitto per fleet.
# Not part of the test run.
#
#   bash bench/scenario.sh [N] [--window S]      default: 6000 pumps, 60 s window
#
# runs, side by side (at the same time, each against its own broker), a
# scenario of N twin pumps at one record a second and the same twin fleet
# without a scenario, first at 100 pumps and then at N; it reports the CPU
# of each over the window, the ratio, and resident memory per pump as the
# slope between 100 and N pumps. About four minutes.
#
#   bash bench/scenario.sh 19000 --big [--window S]
#
# runs one scenario of 19,000 pumps in one process at a record every 2 s:
# a ramp-up stage (300 connects a second; --ramp-rate R), then a steady one
# of the window's length; it reports the records' punctuality p99 in the
# steady stage (each stats interval's: the worst and the median) and whether
# the run was judged conclusive, with why not.
#
# PUMP_BENCH_DIR names the build folder (default build-bench, a Release
# build without tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${PUMP_BENCH_DIR:-build-bench}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPUMP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target pump-simulator >/dev/null
# Every pump holds one descriptor here and one in the broker.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/scenario.py --simulator "$build_dir/src/app/pump-simulator" "$@"
