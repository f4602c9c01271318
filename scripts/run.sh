#!/usr/bin/env bash
# Sets everything up and opens the simulator. Arguments go to the simulator
# (see --help; e.g. --headless, or --fleet N). When no broker host is configured (no
# --broker-host or --config, no PUMP_SIMULATOR_BROKER_HOST, no host= in the
# per-user settings file) it starts a local mosquitto on 127.0.0.1:1883, or
# uses the one already listening there, and points the simulator at it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null
simulator="${PUMP_BUILD_DIR:-build}/src/app/pump-simulator"

# The host that the settings file gives, read the way the program reads it:
# key host= in [broker] only, the last one given, without the blanks around
# it and without enclosing double quotes; empty counts as unset.
settings_file_host() {
  awk '
    { sub(/\r$/, ""); line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
    line ~ /^\[/ { section = line; gsub(/^\[[ \t]*|[ \t]*\]$/, "", section); next }
    section == "broker" && line ~ /^host[ \t]*=/ {
      value = line; sub(/^host[ \t]*=[ \t]*/, "", value)
      if (value ~ /^".*"$/ && length(value) >= 2) value = substr(value, 2, length(value) - 2)
      host = value
    }
    END { printf "%s", host }
  ' "$1"
}

host_configured() {
  local arg
  for arg in "$@"; do
    case "$arg" in --broker-host|--broker-host=*|--config|--config=*|--help|-h|--version) return 0 ;; esac
  done
  [ -n "${PUMP_SIMULATOR_BROKER_HOST:-}" ] && return 0
  local file="${XDG_CONFIG_HOME:-$HOME/.config}/pump-simulator/pump-simulator.ini"
  [ -f "$file" ] && [ -n "$(settings_file_host "$file")" ] && return 0
  return 1
}

listening_on_1883() {
  (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null
}

broker_pid=""
cleanup() {
  if [ -n "$broker_pid" ]; then kill "$broker_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

extra=()
if ! host_configured "$@"; then
  if listening_on_1883; then
    echo "Using the MQTT broker already listening on 127.0.0.1:1883."
  else
    conf="$(mktemp -d)/mosquitto.conf"
    printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' > "$conf"
    if [ "$(id -u)" -eq 0 ]; then echo "user root" >> "$conf"; fi
    mosquitto -c "$conf" >/dev/null 2>&1 &
    broker_pid=$!
    for _ in $(seq 50); do listening_on_1883 && break; sleep 0.1; done
    echo "Started a local mosquitto on 127.0.0.1:1883 (pid $broker_pid); it stops with the simulator."
  fi
  extra=(--broker-host 127.0.0.1 --broker-port 1883)
fi

headless=0
for arg in "$@"; do
  case "$arg" in --headless|--fleet|--fleet=*) headless=1 ;; esac
done
if [ "$headless" -eq 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: run this under a desktop session or xvfb-run, or pass --headless or --fleet N." >&2
  exit 1
fi

"$simulator" "${extra[@]}" "$@"
