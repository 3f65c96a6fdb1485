#!/usr/bin/env bash
# What a collector outage costs the agent: with the default output.http.retry_interval (0), the
# agent ships a log, the collector goes away (its port refuses connections) while more lines are
# written, and comes back. Prints the agent's CPU share during the outage, how soon after the
# collector's return events arrive again, and whether every line arrived.
#
# usage: bench/e2e/outage.sh
#
# Environment (defaults in brackets):
#   BUILD_DIR        build holding vornhttp/skarvel and tools/collector/skarvel-collector
#                    [build/release]
#   OUTAGE_SECONDS   how long the collector stays away [30]
#   LINES            lines written before the outage, and again during it [20000]
#   CPU_LIMIT        the target for the agent's CPU share during the outage, in % of a core [1]
#
# The CPU share is the run time of the agent's threads (/proc/<pid>/task/*/schedstat) over the
# outage's wall time, taken from 2 s after the collector went away (the agent first finishes what
# it had in hand). Exits 1 when a line is missing at the end or a target is missed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/e2e/lib.sh
. "$ROOT/bench/e2e/lib.sh"

OUTAGE_SECONDS=${OUTAGE_SECONDS:-30}
LINES=${LINES:-20000}
CPU_LIMIT=${CPU_LIMIT:-1}

find_binaries
WORK=$(mktemp -d "${TMPDIR:-/tmp}/skarvel-outage.XXXXXX")
AGENT_PID=
cleanup() {
  [ -z "$AGENT_PID" ] || kill -KILL "$AGENT_PID" 2>/dev/null || true
  stop_collector
  rm -rf "$WORK"
}
trap cleanup EXIT

start_collector "$WORK/collector.err"
PORT=${COLLECTOR_URL##*:}
LOG=$WORK/app.json
python3 "$ROOT/bench/e2e/gen_log.py" "$((2 * LINES))" "$WORK/all.json" >/dev/null ||
  die "log generation failed"
head -n "$LINES" "$WORK/all.json" >"$LOG"

{
  log_input_yaml "$LOG"
  cat <<EOF
path.home: $WORK
path.data: $WORK/data
output.http:
  url: $COLLECTOR_URL/
  app_id: bench
  batch_size: 500
logging.to_files: true
logging.level: info
EOF
} >"$WORK/kestrup.yml"
chmod 600 "$WORK/kestrup.yml"

registry_offset() {
  python3 - "$WORK/data/registry/kestrup/data.json" "$LOG" <<'EOF'
import json, sys
try:
    entries = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    entries = []
print(next((e["offset"] for e in entries if e["source"] == sys.argv[2]), -1))
EOF
}

# Waits up to $2 seconds for `$1` to succeed.
wait_until() {
  local cond=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    eval "$cond" && return 0
    sleep 0.1
  done
  return 1
}

(cd "$WORK" && exec env SKARVEL_DAEMON=SKARVEL_SUB_PROC "$SKARVEL" run >"$WORK/agent.out" 2>"$WORK/agent.err") &
AGENT_PID=$!
wait_until '[ "$(registry_offset)" -eq "$(stat -c %s "$LOG")" ]' 120 ||
  die "the first $LINES lines were not shipped"
SHIPPED_BEFORE=$(collector_events events)

stop_collector
tail -n "$LINES" "$WORK/all.json" >>"$LOG"
sleep 2
CPU0=$(proc_cpu_ns "$AGENT_PID") || die "the agent is gone"
T0=$(date +%s%N)
sleep "$((OUTAGE_SECONDS - 2))"
CPU1=$(proc_cpu_ns "$AGENT_PID") || die "the agent is gone"
T1=$(date +%s%N)
FAILED_SENDS=$(grep -c "Failed to send the request" "$WORK"/logs/kestrup* 2>/dev/null | awk -F: '{ s += $NF } END { print s + 0 }')

"$COLLECTOR" --port "$PORT" --output '' 2>"$WORK/collector2.err" &
COLLECTOR_PID=$!
BACK=$(date +%s%N)
wait_until '[ "$(curl -fsS "$COLLECTOR_URL/stats" 2>/dev/null | sed -n "s/.*\"events\":\([0-9]*\).*/\1/p")" -gt 0 ] 2>/dev/null' 60 ||
  die "no event arrived within 60 s of the collector's return"
RESUMED=$(date +%s%N)
wait_until '[ "$(registry_offset)" -eq "$(stat -c %s "$LOG")" ]' 120 ||
  die "the lines written during the outage were not all shipped"
SHIPPED_AFTER=$(collector_events events)
kill -TERM "$AGENT_PID"
wait "$AGENT_PID" || die "the agent exited with a failure"
AGENT_PID=

awk -v c0="$CPU0" -v c1="$CPU1" -v t0="$T0" -v t1="$T1" -v back="$BACK" -v res="$RESUMED" \
  -v outage="$OUTAGE_SECONDS" -v fails="$FAILED_SENDS" -v before="$SHIPPED_BEFORE" \
  -v after="$SHIPPED_AFTER" -v lines="$LINES" -v limit="$CPU_LIMIT" '
  BEGIN {
    share = 100 * (c1 - c0) / (t1 - t0)
    printf "outage %d s, collector refusing connections; default retry_interval\n", outage
    printf "  agent CPU during the outage   %.3f %% of a core (%.1f ms in %.1f s)\n", share, (c1 - c0) / 1e6, (t1 - t0) / 1e9
    printf "  failed sends in the outage    %d\n", fails
    printf "  first events after return     %.2f s\n", (res - back) / 1e9
    printf "  events before / after         %d / %d (lines %d / %d)\n", before, after, lines, lines
    ok = share < limit && after >= lines && before >= lines
    printf "  CPU < %s %% of a core         %s\n", limit, share < limit ? "PASS" : "FAIL"
    exit !ok
  }'
