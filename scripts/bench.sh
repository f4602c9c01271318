#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${PUMP_BENCH_DIR:-build-bench}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPUMP_BUILD_TESTS=OFF -DPUMP_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target bench_device_status
"$build_dir/bench/bench_device_status" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
