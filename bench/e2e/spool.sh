#!/usr/bin/env bash
# The disk spool beside the memory queue: ships the same generated JSON log through the agent once
# with `queue.mem` and once with `queue.spool`, in this order and in one session, and compares the
# rates at which the collector received the lines.
#
# usage: bench/e2e/spool.sh
#
# Environment (defaults in brackets):
#   BUILD_DIR        build holding vornhttp/skarvel and tools/collector/skarvel-collector
#                    [build/release]
#   LINES            lines in the log, about 300 bytes each; cached in build/bench-data [1000000]
#   BATCH_SIZE       output.http.batch_size [1024]
#   QUEUE_EVENTS     queue.mem.events [4096]
#   REGISTRY_FLUSH   kestrup.registry.flush [200ms]
#   SPOOL_SIZE       queue.spool.file.size [100MiB]
#   SPOOL_CODEC      queue.spool.write.codec [cbor]
#   SPOOL_BUFFER     queue.spool.write.buffer_size [1MiB]
#   AGENT_TIMEOUT    seconds before a run that does not finish is ended [900]
#   KEEP_WORKDIR     1 keeps the temporary working directories [0]
#
# With the spool, a line counts as shipped once it is in the spool file, so `run --once` would end
# the agent before the output has sent everything: each run therefore starts the agent, waits until
# the collector has counted every line, and stops it. The time is that wait; CPU seconds and peak
# RSS come from /usr/bin/time around the agent. The spool file is not preallocated
# (`file.prealloc: false`) and never shrinks, so its size after the run is its peak size.
#
# Prints per queue lines/s, wall and CPU seconds and peak RSS, the spool's rate as a share of the
# memory queue's, the spool file's peak size, and PASS/FAIL for the target (spool rate >= 60% of
# the memory queue's). Exits 1 when a run itself broke.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/e2e/lib.sh
. "$ROOT/bench/e2e/lib.sh"

LINES=${LINES:-1000000}
BATCH_SIZE=${BATCH_SIZE:-1024}
QUEUE_EVENTS=${QUEUE_EVENTS:-4096}
REGISTRY_FLUSH=${REGISTRY_FLUSH:-200ms}
SPOOL_SIZE=${SPOOL_SIZE:-100MiB}
SPOOL_CODEC=${SPOOL_CODEC:-cbor}
SPOOL_BUFFER=${SPOOL_BUFFER:-1MiB}
AGENT_TIMEOUT=${AGENT_TIMEOUT:-900}
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (scripts/setup.sh installs it)"

find_binaries
LOG=$(bench_log "$LINES")
cat "$LOG" >/dev/null  # every run reads it from the page cache

WORKS=()
cleanup() {
  stop_collector
  if [ -n "${AGENT_PID:-}" ]; then kill -KILL "$AGENT_PID" 2>/dev/null || true; fi
  if [ "${KEEP_WORKDIR:-0}" = 1 ]; then
    echo "bench: working directories kept: ${WORKS[*]}" >&2
  else
    rm -rf "${WORKS[@]}"
  fi
}
trap cleanup EXIT

now() { date +%s.%N; }

# run_queue NAME QUEUE_YAML: one run; sets WALL CPU RSS_KIB SPOOL_PEAK.
run_queue() {
  local name=$1 queue_yaml=$2 work start counted=0 deadline
  work=$(mktemp -d "${TMPDIR:-/tmp}/skarvel-spool-bench.XXXXXX")
  WORKS+=("$work")
  start_collector "$work/collector.err"
  {
    log_input_yaml "$LOG" "close_eof: true"
    cat <<EOF
path.home: $work
kestrup.registry.path: $work/registry
kestrup.registry.flush: $REGISTRY_FLUSH
output.http:
  url: $COLLECTOR_URL/
  app_id: bench
  batch_size: $BATCH_SIZE
  retry_interval: 1
$queue_yaml
logging.to_files: true
logging.level: info
EOF
  } >"$work/kestrup.yml"
  chmod 600 "$work/kestrup.yml"

  start=$(now)
  (cd "$work" && SKARVEL_DAEMON=SKARVEL_SUB_PROC exec /usr/bin/time -v -o "$work/agent.time" \
    "$SKARVEL" run >"$work/agent.out" 2>"$work/agent.err") &
  AGENT_PID=$!
  deadline=$(($(date +%s) + AGENT_TIMEOUT))
  SPOOL_PEAK=0
  while :; do
    counted=$(collector_events events)
    [ "${counted:-0}" -ge "$LINES" ] && break
    if [ -f "$work/data/spool.dat" ]; then
      local size
      size=$(stat -c %s "$work/data/spool.dat")
      [ "$size" -gt "$SPOOL_PEAK" ] && SPOOL_PEAK=$size
    fi
    kill -0 "$AGENT_PID" 2>/dev/null || {
      tail -n 20 "$work/agent.err" >&2
      die "$name: the agent ended early"
    }
    [ "$(date +%s)" -lt "$deadline" ] || die "$name: $counted of $LINES lines within $AGENT_TIMEOUT s"
    sleep 0.05
  done
  WALL=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  if [ -f "$work/data/spool.dat" ]; then
    local size
    size=$(stat -c %s "$work/data/spool.dat")
    [ "$size" -gt "$SPOOL_PEAK" ] && SPOOL_PEAK=$size
  fi
  # /usr/bin/time's child is the agent: end it and wait for the report.
  local child
  child=$(cat "/proc/$AGENT_PID/task/$AGENT_PID/children" 2>/dev/null || true)
  [ -z "$child" ] || kill -TERM $child 2>/dev/null || true
  wait "$AGENT_PID" || true
  AGENT_PID=
  stop_collector
  local _wall
  read -r _wall CPU RSS_KIB < <(parse_time_v "$work/agent.time") || die "cannot read $work/agent.time"
  [ "$counted" = "$LINES" ] || die "$name: the collector counted $counted events of $LINES lines"
}

run_queue mem "queue.mem:
  events: $QUEUE_EVENTS
  flush.min_events: $BATCH_SIZE
  flush.timeout: 100ms"
MEM_WALL=$WALL MEM_CPU=$CPU MEM_RSS=$RSS_KIB
run_queue spool "queue.spool:
  file.size: $SPOOL_SIZE
  file.prealloc: false
  write.codec: $SPOOL_CODEC
  write.buffer_size: $SPOOL_BUFFER"
SPOOL_WALL=$WALL SPOOL_CPU=$CPU SPOOL_RSS=$RSS_KIB

cat <<EOF
settings
  agent              $SKARVEL
  log                $LOG ($LINES lines)
  output.http        batch_size $BATCH_SIZE, collector counting only
  queue.mem          events $QUEUE_EVENTS, flush.min_events $BATCH_SIZE, flush.timeout 100ms
  queue.spool        file.size $SPOOL_SIZE (not preallocated), codec $SPOOL_CODEC,
                     write.buffer_size $SPOOL_BUFFER, other keys default
  registry           flush $REGISTRY_FLUSH
  machine            $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)
EOF
awk -v lines="$LINES" -v mw="$MEM_WALL" -v mc="$MEM_CPU" -v mr="$MEM_RSS" \
  -v sw="$SPOOL_WALL" -v sc="$SPOOL_CPU" -v sr="$SPOOL_RSS" -v peak="$SPOOL_PEAK" '
  BEGIN {
    if (mw < 0.01) mw = 0.01
    if (sw < 0.01) sw = 0.01
    printf "results\n"
    printf "  %-6s %12s %10s %10s %12s\n", "queue", "lines/s", "wall s", "cpu s", "peak RSS MiB"
    printf "  %-6s %12.0f %10.2f %10.2f %12.1f\n", "mem", lines / mw, mw, mc, mr / 1024
    printf "  %-6s %12.0f %10.2f %10.2f %12.1f\n", "spool", lines / sw, sw, sc, sr / 1024
    ratio = mw / sw
    printf "  spool rate / mem rate:   %.2f\n", ratio
    printf "  spool file peak size:    %.1f MiB\n", peak / 1048576
    printf "targets\n"
    printf "  spool >= 60%% of mem      %s\n", (ratio >= 0.6 ? "PASS" : "FAIL")
  }'
