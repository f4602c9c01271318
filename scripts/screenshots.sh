#!/usr/bin/env bash
# Takes the README's screenshots from the program itself: the window and the
# twin's window, each on its own Xvfb screen, against a mosquitto of its own
# on a free 127.0.0.1 port. The window is driven from the keyboard, as a
# person would (a click into the first field, Tab to the button, Space), and
# the back end's part is played with mosquitto_pub.
#
#   bash scripts/screenshots.sh [OUT_DIR]     (default: docs/)
#
# Needs Xvfb, xdotool, ImageMagick's import, mosquitto and its clients, and
# a build (scripts/build.sh or PUMP_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs}"
simulator="${PUMP_BUILD_DIR:-build}/src/app/pump-simulator"
[ -x "$simulator" ] || { echo "no $simulator: build first (scripts/build.sh)" >&2; exit 1; }
for tool in Xvfb xdotool import mosquitto mosquitto_pub; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install xvfb xdotool imagemagick mosquitto mosquitto-clients)" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
sleep 1

display_number() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  echo "$n"
}

# Waits until the file holds a line matching the pattern (grep -E).
wait_for() {
  local file="$1" pattern="$2" seconds="${3:-30}"
  for _ in $(seq $((seconds * 5))); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "timed out waiting for /$pattern/ in $file" >&2
  tail -20 "$file" >&2
  exit 1
}

publish() { mosquitto_pub -h 127.0.0.1 -p "$port" -t "$1" -m "$2"; }

# Opens the program on a new screen of the given size; sets $display,
# $window and $log.
open_window() {
  local size="$1" name="$2"
  shift 2
  local n
  n="$(display_number)"
  display=":$n"
  Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  log="$work/$name.log"
  DISPLAY="$display" PUMP_SIMULATOR_BROKER_HOST=127.0.0.1 PUMP_SIMULATOR_BROKER_PORT="$port" \
    "$simulator" "$@" >"$log" 2>&1 &
  pids+=($!)
  window=""
  for _ in $(seq 100); do
    window="$(DISPLAY="$display" xdotool search --onlyvisible --name '水泵模拟器' 2>/dev/null | head -1 || true)"
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || { echo "no window on $display" >&2; cat "$log" >&2; exit 1; }
  # No window manager: the window goes to the top left corner, and the
  # first field gets the focus from a click into it (below the 56-pixel bar
  # and the 16-pixel margin).
  DISPLAY="$display" xdotool windowmove "$window" 0 0
  sleep 1
  DISPLAY="$display" xdotool mousemove --window "$window" 200 92 click 1
  sleep 0.3
}

key() {
  DISPLAY="$display" xdotool key --window "$window" "$@"
  sleep 0.3
}

shoot() {
  # Away from any button, so that no hover shows.
  DISPLAY="$display" xdotool mousemove 1 1
  sleep 1.5
  DISPLAY="$display" import -window "$window" "$1"
  echo "wrote $1"
}

# The window as everyone gets it: connected, a command received, records.
open_window 1024x1000 window
for _ in 1 2 3 4 5 6; do key Tab; done
key space
wait_for "$log" '✅ MQTT 连接成功'
wait_for "$log" '📥 已订阅'
publish pump/control/KTV42BD3E008817 on
wait_for "$log" '📩 收到消息: on'
sleep 11 # two or three records at the form's 5 s
shoot "$out/screenshot.png"
kill "${pids[-1]}"

# The twin's window at 1280x720: started from the panel, faulted from the
# panel, the fault answered by the back end, and a few commands listed.
open_window 1280x720 twin --twin --seed 20251210
for _ in 1 2 3 4 5 6; do key Tab; done
key space
wait_for "$log" '📥 已订阅'
publish pump/control/KTV42BD3E008817 '{"command":"on","id":"c-101"}'
wait_for "$log" '↩️ 应答: .*"c-101"'
wait_for "$log" '"state":"running"' 30
sleep 5
# The panel's buttons follow the connect button in the focus chain (the
# history list comes between): local on, local off, then the fault buttons,
# which are enabled only while the pump runs.
key Tab Tab Tab Tab
key space
wait_for "$log" '⚡ 注入故障: over_current'
wait_for "$log" '"state":"fault"' 15
sleep 1.8
publish pump/control/KTV42BD3E008817 '{"command":"on","id":"c-102"}'
publish pump/control/KTV42BD3E008817 '{"command":"off","id":"c-103"}'
wait_for "$log" '⏱️ 后端反应'
sleep 6
publish pump/control/KTV42BD3E008817 '{"command":"reset","id":"c-104"}'
sleep 1
publish pump/control/KTV42BD3E008817 '{"command":"on","id":"c-105"}'
sleep 12
shoot "$out/screenshot-twin.png"
echo "console of the twin's window:"
cat "$log"
