#!/usr/bin/env bash
# Runs a fleet of N pumps on this machine as K shard processes
#
#   scripts/fleet-local.sh N [K] [pump-simulator options...]
#
# each one `pump-simulator --fleet N --shard I/K --stats-format json` with the
# options given here (broker settings, --interval, --verbose, ...). K defaults
# to one shard per core, and never more shards than pumps.
#
# Every line a shard writes goes to standard error after "[I/K] ". Standard
# output carries one line only: the shards' final stats lines added up, as
# one JSON object (elapsed is the longest run, "shards" says how many final
# lines went in), so that `... > total.json` keeps it; a readable form of it
# goes to standard error.
#
# Ctrl+C or SIGTERM stops every shard (each sends DISCONNECT for its pumps)
# and the exit status is 0. A shard that ends with an error stops the rest,
# and the script exits with that shard's status; 2 is a usage error here.
#
# The program: $PUMP_SIMULATOR (a path, or a name on PATH), else
# build/src/app/pump-simulator of this checkout, else pump-simulator on PATH.
# With --metrics-port P, shard I serves its metrics on port P+I.
# Each shard reads the options' files itself: a password file must be a real
# file, not a pipe such as <(pass show mqtt), which only one shard could read.
set -uo pipefail

if ((BASH_VERSINFO[0] < 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] < 1))); then
  echo "fleet-local.sh: needs bash 5.1 or later (wait -n -p)" >&2
  exit 2
fi

usage() {
  echo "fleet-local.sh: $1" >&2
  echo "usage: scripts/fleet-local.sh N [K] [pump-simulator options...]" >&2
  exit 2
}

case "${1:-}" in
  -h | --help)
    sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
    exit 0 ;;
esac
[ $# -ge 1 ] || usage "the number of pumps is missing"
N=$1
shift
[[ $N =~ ^[1-9][0-9]{0,17}$ ]] || usage "N \"$N\" is not a whole number of pumps from 1"

if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  K=$1
  shift
  [[ $K =~ ^[1-9][0-9]{0,5}$ ]] || usage "K \"$K\" is not a whole number of shards from 1"
  ((K <= N)) || usage "K ($K) is more than N ($N): every shard needs a pump"
else
  K=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
  ((K <= N)) || K=$N
fi

options=("$@")
metrics_at="" # where the value of --metrics-port is in options
for ((a = 0; a < ${#options[@]}; a++)); do
  arg=${options[a]}
  case "$arg" in
    --fleet | --fleet=* | --shard | --shard=* | --stats-format | --stats-format=*)
      usage "${arg%%=*} is set by this script for every shard; leave it out" ;;
    -h | --help | -v | --version | --headless)
      usage "$arg is not for a fleet of shards; run pump-simulator $arg directly" ;;
    --metrics-port) metrics_at=$((a + 1)) ;;
    --metrics-port=*) metrics_at=$a ;;
  esac
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -n "${PUMP_SIMULATOR:-}" ]; then
  program=$PUMP_SIMULATOR
  if [[ $program != */* ]]; then
    program=$(command -v -- "$program") || usage "PUMP_SIMULATOR=$PUMP_SIMULATOR is not on PATH"
  fi
  [ -x "$program" ] || usage "PUMP_SIMULATOR=$PUMP_SIMULATOR is not an executable file"
elif [ -x "$root/build/src/app/pump-simulator" ]; then
  program="$root/build/src/app/pump-simulator"
else
  program=$(command -v pump-simulator) ||
    usage "no pump-simulator: build it (bash scripts/build.sh), install it, or set PUMP_SIMULATOR"
fi

rundir=$(mktemp -d "${TMPDIR:-/tmp}/fleet-local.XXXXXX") || exit 1
trap 'rm -rf "$rundir"' EXIT

# Each shard in a process group of its own: Ctrl+C then reaches this script
# alone, which stops every shard with exactly one SIGTERM. A second signal
# would find a shard that is already closing with its handlers gone.
set -m

declare -A shard_of # running shard pid -> I
stop_shards() {
  local pid
  for pid in "${!shard_of[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
}
stopping=0
trap 'stopping=1; stop_shards' INT TERM

readers=()
for ((i = 0; i < K && stopping == 0; i++)); do
  fifo="$rundir/$i.out"
  mkfifo "$fifo" || exit 1
  # Shows the shard's lines and keeps its last stats line for the sum.
  awk -v tag="[$i/$K] " -v keep="$rundir/$i.last" '
    { print tag $0; fflush() }
    /^\{/ { last = $0 }
    END { if (last != "") print last > keep }' <"$fifo" >&2 &
  readers+=($!)
  shard_options=("${options[@]}")
  if [ -n "$metrics_at" ]; then
    # One port per shard, counting up from the one given: they all listen
    # on the same address.
    value=${shard_options[metrics_at]:-}
    port=${value#--metrics-port=}
    if [[ $port =~ ^[1-9][0-9]{0,4}$ ]]; then
      shard_options[metrics_at]=${value%"$port"}$((port + i))
    fi
  fi
  "$program" --fleet "$N" --shard "$i/$K" --stats-format json "${shard_options[@]}" </dev/null >"$fifo" 2>&1 &
  shard_of[$!]=$i
done
started=$i

status=0
while ((${#shard_of[@]} > 0)); do
  ended=""
  wait -n -p ended "${!shard_of[@]}"
  code=$?
  # A trapped signal ends the wait too, with no shard named.
  [ -n "${ended:-}" ] || continue
  i=${shard_of[$ended]}
  unset "shard_of[$ended]"
  if ((code != 0 && status == 0)); then
    status=$code
    if ((stopping == 0)); then
      echo "[$i/$K] ended with status $code: stopping the other shards" >&2
      stopping=1
      stop_shards
    fi
  fi
done
wait "${readers[@]}"

finals=()
for ((i = 0; i < started; i++)); do
  last=$(cat "$rundir/$i.last" 2>/dev/null)
  if [[ $last == *'"final":true'* ]]; then
    finals+=("$last")
  else
    echo "[$i/$K] ended without its final stats line: the sum leaves it out" >&2
  fi
done

# The lines are flat objects of numbers that the program writes itself, so
# splitting at commas and colons reads them. Counters add up; elapsed is the
# longest of the runs.
printf '%s\n' "${finals[@]}" | awk -v shards="${#finals[@]}" -v total="$K" '
  NF == 0 { next }
  {
    body = $0
    gsub(/^\{|\}$/, "", body)
    n = split(body, fields, ",")
    for (f = 1; f <= n; f++) {
      split(fields[f], kv, ":")
      key = kv[1]
      gsub(/"/, "", key)
      if (kv[2] !~ /^-?[0-9.]+$/)
        continue
      if (!(key in sum)) {
        order[++keys] = key
        sum[key] = 0
      }
      if (key == "elapsed")
        sum[key] = kv[2] > sum[key] ? kv[2] + 0 : sum[key]
      else
        sum[key] += kv[2]
    }
  }
  END {
    line = "{"
    for (k = 1; k <= keys; k++)
      line = line sprintf("\"%s\":%s,", order[k],
                          order[k] == "elapsed" ? sprintf("%.1f", sum[order[k]]) : sprintf("%.0f", sum[order[k]]))
    print line sprintf("\"shards\":%d,\"final\":true}", shards)
    printf("[sum %d/%d] 🏁 %8.1fs  泵 %6.0f  在线 %6.0f  上报 %10.0f  指令 %6.0f  断开 %5.0f  连接失败 %5.0f  重连 %5.0f  丢行 %5.0f\n",
           shards, total, sum["elapsed"], sum["pumps"], sum["connected"], sum["published"], sum["commands"],
           sum["sessionsLost"], sum["connectFailures"], sum["reconnects"], sum["linesDropped"]) > "/dev/stderr"
  }'

exit "$status"
