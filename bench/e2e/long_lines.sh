#!/usr/bin/env bash
# Memory for very long lines: ships logs holding one very long line through the agent with --once
# and reports the agent's peak RSS per line length, with whether the other lines arrived exactly
# once and where the registry ended.
#
# usage: bench/e2e/long_lines.sh
#
# Two logs per length:
#   line   GOOD_LINES JSON lines, one JSON line of the length, GOOD_LINES more: every line arrives
#          once (the long one cut to max_bytes, as a decoding error), the registry reaches the end.
#   open   GOOD_LINES JSON lines, then the length in bytes without any line end: the good lines
#          arrive, the registry stops before the unfinished line. A second run after its line end
#          and one more line were written ships both and reaches the file's end.
#
# Environment (defaults in brackets):
#   BUILD_DIR      build holding vornhttp/skarvel and tools/collector/skarvel-collector
#                  [build/release]
#   SIZES          lengths of the long line in MiB [10 100 1024]
#   MAX_BYTES      max_bytes of the input (empty: the default, 10 MiB) []
#   GOOD_LINES     JSON lines before (and after) the long one [1000]
#   RSS_LIMIT_MIB  the target for the agent's peak RSS [100]
#   AGENT_TIMEOUT  seconds before a run that does not finish is ended [600]
#   WORK_DIR       where the logs are written (about twice the largest size) [a new /tmp dir]
#
# Prints one line per run: size, log, peak RSS, seconds, events, registry offset, verdict. Exits 1
# when a run breaks (the agent fails, lines are missing or doubled, the registry is wrong) or a
# peak exceeds RSS_LIMIT_MIB.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/e2e/lib.sh
. "$ROOT/bench/e2e/lib.sh"

SIZES=${SIZES:-10 100 1024}
MAX_BYTES=${MAX_BYTES:-}
GOOD_LINES=${GOOD_LINES:-1000}
RSS_LIMIT_MIB=${RSS_LIMIT_MIB:-100}
AGENT_TIMEOUT=${AGENT_TIMEOUT:-600}
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (scripts/setup.sh installs it)"

find_binaries
WORK=${WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/skarvel-long-lines.XXXXXX")}
mkdir -p "$WORK"
cleanup() {
  stop_collector
  [ -n "${WORK_DIR:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

start_collector "$WORK/collector.err"

# GOOD_LINES small JSON objects tagged with $1.
good_lines() {
  awk -v n="$GOOD_LINES" -v tag="$1" 'BEGIN { for (i = 0; i < n; i++) printf "{\"tag\":\"%s\",\"i\":%d}\n", tag, i }'
}

# $1 bytes of "x", written without holding them in memory.
fill() { head -c "$1" /dev/zero | tr '\0' x; }

# The registry offset of $2 in the data directory $1 (-1 when it has no entry).
registry_offset() {
  python3 - "$1/registry/kestrup/data.json" "$2" <<'EOF'
import json, sys
try:
    entries = json.load(open(sys.argv[1]))
except OSError:
    entries = []
print(next((e["offset"] for e in entries if e["source"] == sys.argv[2]), -1))
EOF
}

# Runs the agent once over $1 with the data directory $2; sets PEAK_MIB, SECONDS_TAKEN, EVENTS
# (the events the collector received during the run).
run_agent() {
  local log=$1 data=$2 before
  mkdir -p "$data"
  {
    log_input_yaml "$log" "close_eof: true" ${MAX_BYTES:+"max_bytes: $MAX_BYTES"}
    cat <<EOF
path.home: $data
path.data: $data
kestrup.registry.flush: 0
output.http:
  url: $COLLECTOR_URL/
  app_id: bench
  batch_size: 1024
logging.to_files: true
logging.level: info
EOF
  } >"$data/kestrup.yml"
  chmod 600 "$data/kestrup.yml"
  before=$(collector_events events)
  if ! (cd "$data" && SKARVEL_DAEMON=SKARVEL_SUB_PROC /usr/bin/time -v -o "$data/agent.time" \
    timeout -k 10 "$AGENT_TIMEOUT" "$SKARVEL" run --once >"$data/agent.out" 2>"$data/agent.err"); then
    echo "long-lines: the agent failed on $log; standard error:" >&2
    tail -n 20 "$data/agent.err" >&2
    exit 1
  fi
  local wall cpu rss
  read -r wall cpu rss < <(parse_time_v "$data/agent.time") || die "cannot read $data/agent.time"
  PEAK_MIB=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
  SECONDS_TAKEN=$wall
  EVENTS=$(($(collector_events events) - before))
}

FAILED=0
# Prints the result line of one run and counts a failure.
report() {
  local size=$1 what=$2 want_events=$3 offset=$4 want_offset=$5 verdict=ok
  [ "$EVENTS" -eq "$want_events" ] || verdict="FAIL events $EVENTS, expected $want_events"
  [ "$offset" -eq "$want_offset" ] || verdict="FAIL registry $offset, expected $want_offset"
  awk -v p="$PEAK_MIB" -v l="$RSS_LIMIT_MIB" 'BEGIN { exit !(p < l) }' ||
    verdict="FAIL peak RSS ${PEAK_MIB} MiB >= $RSS_LIMIT_MIB MiB"
  printf '%6s MiB  %-10s peak RSS %7s MiB  %7s s  %6d events  registry %12d  %s\n' \
    "$size" "$what" "$PEAK_MIB" "$SECONDS_TAKEN" "$EVENTS" "$offset" "$verdict"
  [ "$verdict" = ok ] || FAILED=1
}

echo "agent $SKARVEL, max_bytes ${MAX_BYTES:-default}, $GOOD_LINES good lines on each side," \
  "target peak RSS < $RSS_LIMIT_MIB MiB"
for size in $SIZES; do
  bytes=$((size * 1048576))

  log=$WORK/line-$size.json
  {
    good_lines before
    printf '{"big":"'
    fill "$((bytes - 10))"
    printf '"}\n'
    good_lines after
  } >"$log"
  run_agent "$log" "$WORK/data-line-$size"
  report "$size" "line" $((2 * GOOD_LINES + 1)) \
    "$(registry_offset "$WORK/data-line-$size" "$log")" "$(stat -c %s "$log")"
  rm -f "$log"

  log=$WORK/open-$size.json
  {
    good_lines before
    fill "$bytes"
  } >"$log"
  prefix=$(($(stat -c %s "$log") - bytes))
  run_agent "$log" "$WORK/data-open-$size"
  report "$size" "open" "$GOOD_LINES" "$(registry_offset "$WORK/data-open-$size" "$log")" "$prefix"
  printf '\n{"tag":"last"}\n' >>"$log"
  run_agent "$log" "$WORK/data-open-$size"
  report "$size" "open+end" 2 "$(registry_offset "$WORK/data-open-$size" "$log")" \
    "$(stat -c %s "$log")"
  rm -f "$log"
done
exit "$FAILED"
