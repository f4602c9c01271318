#!/usr/bin/env bash
# Twin pumps under load against one local mosquitto; takes about four minutes.
#
#   bash bench/twin.sh [N]     default: 6000 twin pumps
#
# A client sends 200 commands a second, each with an id, to random pumps for
# 60 s and reports the command-to-ack round trip through the broker (p50,
# p99, max) and the acks missing; the fleet's own metrics give the pump's
# share (reading a command to handing its ack over). Memory per twin pump is
# the slope of resident memory between 100 and N pumps; CPU is compared with
# a plain fleet of N at one record per second.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${PUMP_BENCH_DIR:-build-bench}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPUMP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target pump-simulator >/dev/null
cc -O2 bench/twin_client.c -o "$build_dir/twin_client" -lmosquitto
# Every pump holds descriptors here and one in the broker.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/twin.py --simulator "$build_dir/src/app/pump-simulator" --client "$build_dir/twin_client" "$@"
