#!/usr/bin/env bash
# Idle-files benchmark: what the agent costs while it follows many files that each get a line now
# and then. A writer appends one line to each of FILES files every INTERVAL seconds; the agent runs
# as a service would (not --once, close_inactive left at its default) and ships to the local
# collector. Over WINDOW seconds the script measures the agent's CPU as a share of one core from
# the run time of its threads (/proc/<pid>/task/*/schedstat, in nanoseconds; the coarser ticks of
# /proc/<pid>/stat are printed beside it and decide when threads came or went in the window), and
# samples its thread count (/proc/<pid>/status).
#
# usage: bench/e2e/idle_files.sh
#
# Environment (defaults in brackets):
#   BUILD_DIR      build holding vornhttp/skarvel and tools/collector/skarvel-collector [build/release]
#   FILES          number of files [1000]
#   INTERVAL       seconds between two lines of one file [10]
#   WINDOW         measuring window in seconds [60]
#   WARMUP_LIMIT   seconds allowed for the agent to ship the first line of every file [120]
#   KEEP_WORKDIR   1 keeps the temporary working directory [0]
#
# Targets: CPU < 1% of a core; threads far fewer than files (here: at most FILES / 10).
# Exits 0 whatever the targets say; 1 when the run itself broke.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/e2e/lib.sh
. "$ROOT/bench/e2e/lib.sh"

FILES=${FILES:-1000}
INTERVAL=${INTERVAL:-10}
WINDOW=${WINDOW:-60}
WARMUP_LIMIT=${WARMUP_LIMIT:-120}
find_binaries

WORK=$(mktemp -d "${TMPDIR:-/tmp}/skarvel-idle.XXXXXX")
AGENT_PID=
WRITER_PID=
cleanup() {
  [ -z "$WRITER_PID" ] || kill "$WRITER_PID" 2>/dev/null || true
  if [ -n "$AGENT_PID" ]; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
  fi
  stop_collector
  if [ "${KEEP_WORKDIR:-0}" = 1 ]; then
    echo "bench: working directory kept: $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

broke() {
  echo "bench: $*" >&2
  tail -n 20 "$WORK/agent.err" >&2 2>/dev/null || true
  for f in "$WORK"/logs/kestrup*; do
    [ -f "$f" ] && tail -n 10 "$f" >&2
  done
  KEEP_WORKDIR=1
  exit 1
}

# Waits up to $2 seconds for the collector to hold at least $1 events.
await_events() {
  local want=$1 limit=$2 i have=0
  for ((i = 0; i < limit * 5; i++)); do
    have=$(collector_events events)
    [ "$have" -ge "$want" ] && return 0
    kill -0 "$AGENT_PID" 2>/dev/null || broke "the agent exited early"
    sleep 0.2
  done
  broke "the collector holds $have of $want events after $limit s"
}

mkdir -p "$WORK/files"
for ((i = 0; i < FILES; i++)); do
  printf '{"seq":-1,"file":%d,"message":"first line"}\n' "$i" >"$(printf '%s/files/f%04d.log' "$WORK" "$i")"
done

start_collector "$WORK/collector.err"
{
  log_input_yaml "$WORK/files/*.log"
  cat <<EOF
path.home: $WORK
output.http:
  url: $COLLECTOR_URL/
  app_id: bench
  batch_size: 2048
  retry_interval: 1
logging.to_files: true
EOF
} >"$WORK/kestrup.yml"
chmod 600 "$WORK/kestrup.yml"

(cd "$WORK" && exec env SKARVEL_DAEMON=SKARVEL_SUB_PROC "$SKARVEL" run \
  >"$WORK/agent.out" 2>"$WORK/agent.err") &
AGENT_PID=$!

# Every file has a harvester once its first line has arrived.
await_events "$FILES" "$WARMUP_LIMIT"

python3 "$ROOT/bench/e2e/idle_writer.py" "$WORK/files" "$FILES" "$INTERVAL" "$WINDOW" \
  >"$WORK/writer.out" &
WRITER_PID=$!

T0=$(date +%s.%N)
C0=$(proc_cpu_ticks "$AGENT_PID") || broke "the agent exited"
N0=$(proc_cpu_ns "$AGENT_PID") || broke "the agent exited"
TIDS0=$(proc_tids "$AGENT_PID")
MAX_THREADS=0
while kill -0 "$WRITER_PID" 2>/dev/null; do
  t=$(proc_threads "$AGENT_PID") || true
  [ -n "$t" ] || broke "the agent exited during the window"
  [ "$t" -le "$MAX_THREADS" ] || MAX_THREADS=$t
  sleep 1
done
C1=$(proc_cpu_ticks "$AGENT_PID") || broke "the agent exited"
N1=$(proc_cpu_ns "$AGENT_PID") || broke "the agent exited"
TIDS1=$(proc_tids "$AGENT_PID")
# The thread run times add up to the process's only when no thread came or went in the window.
SAME_THREADS=0
[ "$TIDS0" != "$TIDS1" ] || SAME_THREADS=1
T1=$(date +%s.%N)
wait "$WRITER_PID" || broke "the writer failed"
WRITER_PID=
WRITTEN=$(cat "$WORK/writer.out")
THREADS_END=$(proc_threads "$AGENT_PID")
RSS_KIB=$(awk '/^VmHWM:/ { print $2 }' "/proc/$AGENT_PID/status")

# Lines of the window must arrive too, or the low CPU would mean nothing.
await_events "$((FILES + WRITTEN))" 60
COUNTED=$(collector_events events)

cat <<EOF
settings
  agent              $SKARVEL
  files              $FILES, one line each every $INTERVAL s (writer: $WRITTEN lines in the window)
  input              log, json under "json", scan_frequency and close_inactive at their defaults
  machine            $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)
  collector counted  $COUNTED events ($FILES first lines + $WRITTEN)
EOF
awk -v c0="$C0" -v c1="$C1" -v t0="$T0" -v t1="$T1" -v hz="$(getconf CLK_TCK)" \
  -v files="$FILES" -v maxt="$MAX_THREADS" -v endt="$THREADS_END" -v rss="$RSS_KIB" \
  -v n0="$N0" -v n1="$N1" -v same="$SAME_THREADS" '
  function verdict(ok) { return ok ? "PASS" : "FAIL" }
  BEGIN {
    window = t1 - t0
    cpu = (c1 - c0) / hz / window * 100
    printf "results (window %.1f s)\n", window
    printf "  agent CPU (ticks)      %.3f%% of one core (%d ticks)\n", cpu, c1 - c0
    # The threads run times are exact to the nanosecond; they stand for the process when its
    # threads stayed the same, and then decide the target.
    if (same) {
      cpu = (n1 - n0) / 1e9 / window * 100
      printf "  agent CPU              %.3f%% of one core (%.1f ms of thread run time)\n", cpu, (n1 - n0) / 1e6
    } else {
      printf "  agent CPU              threads came or went in the window: ticks decide\n"
    }
    printf "  agent threads          %d at most, %d at the end, for %d files\n", maxt, endt, files
    printf "  agent peak RSS         %.1f MiB\n", rss / 1024
    printf "targets\n"
    printf "  CPU < 1%% of a core     %s\n", verdict(cpu < 1)
    printf "  threads <= files / 10  %s\n", verdict(maxt * 10 <= files)
  }'
