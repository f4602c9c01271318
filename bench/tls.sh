#!/usr/bin/env bash
# TLS pumps beside plain ones in one run: CPU per record, memory per pump, and
# the CPU of a reconnect storm with and without TLS session resumption,
# against local mosquitto brokers with a TLS listener and a CA made at run
# time (bench/tls.py says how each figure is taken; the storms reset
# connections with ss -K, which needs root). Not part of the test
# run; takes about ten minutes with the defaults.
#
#   bash bench/tls.sh [N [WINDOW_S]] [options]    defaults: 2000 pumps, 60 s window
#   bash bench/tls.sh 2000 60 --runs 3            three runs, medians
#   bash bench/tls.sh 2000 60 --no-storm          steady state only
#
# PUMP_SIMULATOR=path/to/pump-simulator measures that build instead of
# building one (Release) in build-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
simulator="${PUMP_SIMULATOR:-}"
if [ -z "$simulator" ]; then
  bash scripts/install-deps.sh
  build_dir="${PUMP_BENCH_DIR:-build-bench}"
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPUMP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target pump-simulator >/dev/null
  simulator="$build_dir/src/app/pump-simulator"
fi
# One descriptor per pump, and as many in the broker.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/tls.py --simulator "$simulator" "$@"
