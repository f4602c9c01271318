#!/usr/bin/env bash
# Start-up of the program without the window (PUMP_GUI=OFF) against a
# program with it, in one hyperfine run: `--version`, and a headless start up
# to its first CONNECT (a stand-in broker refuses it, so the run ends there).
#
#   bash bench/startup.sh BASELINE [CANDIDATE]
#
# BASELINE is the program to compare with (for instance a build of the
# previous release); CANDIDATE defaults to a fresh PUMP_GUI=OFF build in
# build-server/. Needs hyperfine (Debian package hyperfine).
set -euo pipefail
cd "$(dirname "$0")/.."
baseline="${1:?the program to compare with}"
candidate="${2:-}"
command -v hyperfine >/dev/null || { echo "bench/startup.sh: install hyperfine" >&2; exit 2; }
if [ -z "$candidate" ]; then
  cmake -S . -B build-server -DCMAKE_BUILD_TYPE=Release -DPUMP_GUI=OFF -DPUMP_BUILD_TESTS=OFF >/dev/null
  cmake --build build-server -j"$(nproc)" --target pump-simulator >/dev/null
  candidate=build-server/src/app/pump-simulator
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 bench/refusing_broker.py "$port" > /tmp/refusing_broker.$$ &
broker=$!
trap 'kill $broker 2>/dev/null || true; rm -f /tmp/refusing_broker.$$' EXIT
for _ in $(seq 50); do grep -q ready /tmp/refusing_broker.$$ && break; sleep 0.1; done
headless="--headless --broker-host 127.0.0.1 --broker-port $port"
# The per-user settings file stays out of it.
export HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent
hyperfine --warmup 5 --min-runs 40 -N -i \
  -n "with the window: --version" "$baseline --version" \
  -n "without: --version" "$candidate --version" \
  -n "with the window: headless to the first CONNECT" "$baseline $headless" \
  -n "without: headless to the first CONNECT" "$candidate $headless"
