#!/usr/bin/env bash
# The fleet's speed and memory, side by side with a bare libmosquitto fleet
# (../shared/bench/fleet_reference.c) in one run against one local mosquitto.
# Not part of the test run; takes about ten minutes.
#
#   bash bench/fleet.sh [N [WINDOW_S]] [options]    defaults: 6000 pumps, 180 s window
#
# Reports CPU as a ratio to the reference, memory per pump as the slope of
# resident memory between 100 and N pumps, the kernel side as the growth of
# the socket buffers each process holds (ss -m) per pump per minute over the
# window, records published vs received by a subscriber, and the time to
# connect all. The kernel side needs a window of 3 minutes or more: an unread
# socket pair per client fills over about 280 records.
#
#   bash bench/fleet.sh 19000 60 --interval 2 --no-reference
#
# runs our fleet alone (here: 19,000 pumps in one process, a record every 2 s)
# and reports the time to connect all, records lost and the exit status after
# SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir="${PUMP_BENCH_DIR:-build-bench}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPUMP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target pump-simulator >/dev/null
reference_source="${PUMP_FLEET_REFERENCE:-../shared/bench/fleet_reference.c}"
if [ ! -f "$reference_source" ]; then
  echo "bench/fleet.sh: the reference fleet $reference_source is missing (set PUMP_FLEET_REFERENCE)" >&2
  exit 2
fi
cc -O2 "$reference_source" -o "$build_dir/fleet_reference" -lmosquitto
# Every pump holds one descriptor here (three in the reference: libmosquitto's
# socket pair) and one in the broker.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/fleet.py --simulator "$build_dir/src/app/pump-simulator" \
  --reference "$build_dir/fleet_reference" "$@"
