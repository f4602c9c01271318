#!/usr/bin/env bash
# Soak test: the headless simulator against a local mosquitto at an interval
# of 1 s until RECORDS records have been published, with a subscriber
# counting what arrives. Prints RSS at the first record and at the end, the
# CPU time the simulator used, and records published vs received.
#
#   bash bench/soak.sh [RECORDS]        (default 3000, about 50 minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
records="${1:-3000}"
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null
simulator="${PUMP_BUILD_DIR:-build}/src/app/pump-simulator"

work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18883)"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$work/mosquitto.conf"
[ "$(id -u)" -eq 0 ] && echo "user root" >> "$work/mosquitto.conf"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 & pids+=($!)
sleep 0.5
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$port" -t 'pump/status/soak' > "$work/received.txt" 2>/dev/null & pids+=($!)
sleep 0.5
"$simulator" --headless --broker-host 127.0.0.1 --broker-port "$port" --device-id soak --interval 1 \
  > "$work/simulator.log" 2>&1 & sim=$!; pids+=($sim)

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }
published() { grep -c '^📤 上报状态: ' "$work/simulator.log" || true; }

while [ "$(published)" -lt 1 ]; do sleep 0.2; done
rss_start=$(rss_kb "$sim"); cpu_start=$(cpu_s "$sim"); t_start=$(date +%s)
while [ "$(published)" -lt "$records" ]; do
  kill -0 "$sim" 2>/dev/null || { echo "simulator ended early:"; tail -5 "$work/simulator.log"; exit 1; }
  sleep 1
done
rss_end=$(rss_kb "$sim"); cpu_end=$(cpu_s "$sim"); t_end=$(date +%s)
kill -TERM "$sim"; wait "$sim" || true
sleep 1
received=$(wc -l < "$work/received.txt")
sent=$(published)
elapsed=$((t_end - t_start))
cpu=$(awk -v a="$cpu_start" -v b="$cpu_end" 'BEGIN {printf "%.2f", b - a}')
echo "records published:  $sent"
echo "records received:   $received (lost: $((sent - received)))"
echo "RSS at first record: ${rss_start} kB, at the end: ${rss_end} kB (growth: $((rss_end - rss_start)) kB)"
echo "CPU time: ${cpu} s over ${elapsed} s wall ($(awk -v c="$cpu" -v w="$elapsed" 'BEGIN {printf "%.3f", (w ? 100 * c / w : 0)}')% of one core)"
