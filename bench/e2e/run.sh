#!/usr/bin/env bash
# End-to-end throughput benchmark: ships a generated JSON log through the agent to the local
# collector (or writes it through another output) and compares the cost with `gzip -6` on the same
# file, measured in the same run.
#
# usage: bench/e2e/run.sh
#
# Environment (defaults in brackets):
#   BUILD_DIR         build holding vornhttp/skarvel and tools/collector/skarvel-collector
#                     [build/release]
#   LINES             lines in the log, about 300 bytes each; cached in build/bench-data [1000000]
#   OUTPUT            http: the HTTP output to the local collector; file: the file output with the
#                     json codec (whole events, one per line) into the working directory, every
#                     file kept and its lines counted afterwards; kafka: the Kafka output into a
#                     local in-memory cluster (skarvel-kafka-broker, one broker), the topic's
#                     records counted with kcat afterwards; ferrow: the pipeline-server
#                     output to tools/ferrowpeer (skarvel-ferrow-peer), which counts what it
#                     acknowledged; redis: the Redis output into one list of a local
#                     redis-server (no persistence), its length and ends checked afterwards [http]
#   REDIS_WORKER      output.redis.worker with OUTPUT=redis (load balanced) [2]
#   KAFKA_PARTITIONS  partitions of the topic with OUTPUT=kafka [4]
#   KAFKA_COMPRESSION output.kafka.compression with OUTPUT=kafka [gzip]
#   FERROW_WORKER     output.ferrow.worker with OUTPUT=ferrow (load balanced) [2]
#   FERROW_COMPRESSION  output.ferrow.compression_level with OUTPUT=ferrow [3]
#   FILE_ROTATE_KB    output.file.rotate_every_kb with OUTPUT=file [102400]
#   LOG_FORMAT        json: JSON lines, decoded into `json`; access: the same requests as plain-text
#                     access-log lines, shipped as whole events [json]
#   PROCESSORS        none; parse: the parsing chain dissect -> convert -> timestamp -> fingerprint
#                     over LOG_FORMAT=access lines [none]
#   BATCH_SIZE        output.http.batch_size (bulk_max_size with OUTPUT=kafka, ferrow or redis)
#                     [1024]
#   QUEUE_EVENTS      queue.mem.events [4096]
#   FLUSH_MIN_EVENTS  queue.mem.flush.min_events [BATCH_SIZE]
#   FLUSH_TIMEOUT     queue.mem.flush.timeout [100ms]
#   REGISTRY_FLUSH    kestrup.registry.flush [200ms]
#   PROCESSORS_FILE   a YAML file with a top-level `processors:` list added to the agent's
#                     configuration, to measure what processors cost (for example a trivial
#                     script: bench/e2e/script_processors.yml) []
#   AGENT_TIMEOUT     seconds before a run that does not finish is ended [900]
#   KEEP_WORKDIR      1 keeps the temporary working directory (config, logs, registry) [0]
#   PERF_DATA         when set, the agent runs under `perf record --call-graph dwarf` writing this
#                     file (the figures then include perf's own cost) []
#   PERF_STAT         when set, the agent runs under `perf stat` (instructions, cycles, task clock)
#                     writing its counts to this file: steadier than seconds on a shared machine []
#   CORE_PROBE        0 skips timing each core after the run (bench/e2e/lib.sh, core_probe) [1]
#   AGENT_WRAPPER     a command line the agent runs under, for example
#                     "valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/tmp/cg.out":
#                     instruction counts where the machine has no performance counters []
#
# Prints the settings, lines/s and CPU seconds per million lines of the agent and of gzip, their
# ratios, the agent's peak RSS, and PASS/FAIL per target (throughput >= gzip, CPU <= 1.6 x gzip,
# RSS < 64 MiB). Exits 0 whatever the targets say; 1 when the run itself broke (the agent failed,
# or the collector did not count every line).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/e2e/lib.sh
. "$ROOT/bench/e2e/lib.sh"

LINES=${LINES:-1000000}
# Batches of 1024 with four of them in flight at once, compressed side by side by the output's
# workers: on two cores that keeps both busy better than two batches of 2048 and holds fewer
# events (a line's object stays its 300-byte text in the queue; about 1 KiB per event with the
# agent's fields and the file state). The registry is written at most five times a second instead
# of after every batch: at 250 batches a second its synchronous writes cost about a tenth of the
# agent's CPU, and a crash then re-sends at most 200 ms of acknowledged lines. With --once the
# agent may wait up to that long at the end for the last write. 32768 events in the queue would
# take the agent to about 85 MiB.
BATCH_SIZE=${BATCH_SIZE:-1024}
QUEUE_EVENTS=${QUEUE_EVENTS:-4096}
FLUSH_MIN_EVENTS=${FLUSH_MIN_EVENTS:-$BATCH_SIZE}
FLUSH_TIMEOUT=${FLUSH_TIMEOUT:-100ms}
REGISTRY_FLUSH=${REGISTRY_FLUSH:-200ms}
AGENT_TIMEOUT=${AGENT_TIMEOUT:-900}
OUTPUT=${OUTPUT:-http}
LOG_FORMAT=${LOG_FORMAT:-json}
PROCESSORS=${PROCESSORS:-none}
[ -z "${PROCESSORS_FILE:-}" ] || [ "$PROCESSORS" = none ] ||
  die "PROCESSORS_FILE and PROCESSORS=$PROCESSORS both name a processors list; set one of them"
case "$LOG_FORMAT/$PROCESSORS" in
  json/none | access/none | access/parse) ;;
  *) die "LOG_FORMAT=$LOG_FORMAT with PROCESSORS=$PROCESSORS is not a combination this bench runs" ;;
esac
FILE_ROTATE_KB=${FILE_ROTATE_KB:-102400}
KAFKA_PARTITIONS=${KAFKA_PARTITIONS:-4}
KAFKA_COMPRESSION=${KAFKA_COMPRESSION:-gzip}
case "$OUTPUT" in
  http | file | ferrow) ;;
  kafka) command -v kcat >/dev/null || die "kcat is missing (scripts/setup.sh installs it)" ;;
  redis)
    command -v redis-server >/dev/null && command -v redis-cli >/dev/null ||
      die "redis-server or redis-cli is missing (scripts/setup.sh installs them)"
    ;;
  *) die "OUTPUT must be http, file, kafka, ferrow or redis, not '$OUTPUT'" ;;
esac
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (scripts/setup.sh installs it)"

find_binaries
LOG=$(bench_log "$LINES" "$LOG_FORMAT")
BYTES=$(stat -c %s "$LOG")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/skarvel-bench.XXXXXX")
PEER_PID=
stop_peer() {
  [ -n "$PEER_PID" ] || return 0
  kill -TERM "$PEER_PID" 2>/dev/null || true
  wait "$PEER_PID" 2>/dev/null || true
  [ "${COLLECTOR_PID:-}" != "$PEER_PID" ] || COLLECTOR_PID=
  PEER_PID=
}
cleanup() {
  stop_collector
  stop_peer
  if [ "${KEEP_WORKDIR:-0}" = 1 ]; then
    echo "bench: working directory kept: $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

# Both contenders read the file from the page cache.
cat "$LOG" >/dev/null

# gzip: the compression floor the agent is held against.
/usr/bin/time -v -o "$WORK/gzip.time" gzip -6 -c "$LOG" >/dev/null || die "gzip failed"
read -r GZIP_WALL GZIP_CPU _ < <(parse_time_v "$WORK/gzip.time") ||
  die "cannot read $WORK/gzip.time"

# The file output needs no collector; without one its CPU is reported as 0. The Kafka output sends
# to a local in-memory Kafka cluster, whose CPU is reported in the collector's place.
COLLECTOR_PID=
if [ "$OUTPUT" = kafka ]; then
  BROKER=$BUILD_DIR/tools/kafka_broker/skarvel-kafka-broker
  [ -x "$BROKER" ] || die "no Kafka cluster at $BROKER (build skarvel-kafka-broker)"
  mkfifo "$WORK/broker.in"
  "$BROKER" --brokers 1 --topic "bench:$KAFKA_PARTITIONS" <"$WORK/broker.in" >"$WORK/broker.out" \
    2>"$WORK/broker.err" &
  COLLECTOR_PID=$!
  exec 9>"$WORK/broker.in" # keeps its standard input open
  for ((i = 0; i < 100; i++)); do
    KAFKA_BOOTSTRAP=$(head -n 1 "$WORK/broker.out")
    [ -n "$KAFKA_BOOTSTRAP" ] && break
    kill -0 "$COLLECTOR_PID" 2>/dev/null || die "Kafka cluster exited: $(cat "$WORK/broker.err")"
    sleep 0.1
  done
  [ -n "$KAFKA_BOOTSTRAP" ] || die "the Kafka cluster named no address within 10 s"
elif [ "$OUTPUT" = http ]; then
  start_collector "$WORK/collector.err"
elif [ "$OUTPUT" = ferrow ]; then
  # The pipeline-server peer is reported like the collector.
  FERROW_PEER=$BUILD_DIR/tools/ferrowpeer/skarvel-ferrow-peer
  [ -x "$FERROW_PEER" ] || die "no pipeline-server peer at $FERROW_PEER (build skarvel-ferrow-peer)"
  "$FERROW_PEER" --port 0 2>"$WORK/peer.err" &
  PEER_PID=$!
  COLLECTOR_PID=$PEER_PID
  for _ in $(seq 100); do
    grep -q "listening on" "$WORK/peer.err" 2>/dev/null && break
    sleep 0.1
  done
  PEER_ADDR=$(sed -n 's/.*listening on //p' "$WORK/peer.err")
  [ -n "$PEER_ADDR" ] || die "the pipeline-server peer did not start: $(cat "$WORK/peer.err")"
elif [ "$OUTPUT" = redis ]; then
  # The redis-server is reported like the collector; it keeps the list in memory only.
  REDIS_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$WORK" >"$WORK/redis.log" 2>&1 &
  PEER_PID=$!
  COLLECTOR_PID=$PEER_PID
  for _ in $(seq 100); do
    redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 ||
    die "redis-server did not start: $(tail -n 5 "$WORK/redis.log")"
  PEER_ADDR=127.0.0.1:$REDIS_PORT
fi

output_yaml() {
  if [ "$OUTPUT" = file ]; then
    # Every file is kept (1024 of FILE_ROTATE_KB each), so that the lines can be counted.
    cat <<EOF
output.file:
  path: $WORK/out
  filename: events.ndjson
  rotate_every_kb: $FILE_ROTATE_KB
  number_of_files: 1024
EOF
  elif [ "$OUTPUT" = kafka ]; then
    cat <<EOF
output.kafka:
  hosts: ["$KAFKA_BOOTSTRAP"]
  topic: bench
  compression: $KAFKA_COMPRESSION
  bulk_max_size: $BATCH_SIZE
EOF
  elif [ "$OUTPUT" = ferrow ]; then
    cat <<EOF
output.ferrow:
  hosts: ['$PEER_ADDR']
  bulk_max_size: $BATCH_SIZE
  worker: ${FERROW_WORKER:-2}
  loadbalance: true
  compression_level: ${FERROW_COMPRESSION:-3}
EOF
  elif [ "$OUTPUT" = redis ]; then
    cat <<EOF
output.redis:
  hosts: ['$PEER_ADDR']
  key: bench
  bulk_max_size: $BATCH_SIZE
  worker: ${REDIS_WORKER:-2}
EOF
  else
    cat <<EOF
output.http:
  url: $COLLECTOR_URL/
  app_id: bench
  batch_size: $BATCH_SIZE
  retry_interval: 1
EOF
  fi
}

# The parsing chain of a web server's access log: split, typed, timed and fingerprinted.
processors_yaml() {
  [ "$PROCESSORS" = parse ] || return 0
  cat <<'EOF'
processors:
  - dissect:
      tokenizer: '%{client.ip} - %{user.id} [%{ts}] "%{http.method} %{url.path} HTTP/%{http.version}" %{http.status} %{http.bytes} %{http.seconds} "%{service}" "%{text}"'
      field: message
      target_prefix: web
  - convert:
      fields:
        - {from: web.http.status, type: integer}
        - {from: web.http.bytes, type: long}
        - {from: web.http.seconds, type: double}
  - timestamp:
      field: web.ts
      layouts: ['02/Jan/2006:15:04:05 -0700']
  - fingerprint:
      fields: [web.client.ip, web.user.id, web.url.path]
EOF
}

{
  if [ "$LOG_FORMAT" = json ]; then
    log_input_yaml "$LOG" "close_eof: true"
  else
    printf 'kestrup.inputs:\n  - type: log\n    paths: ["%s"]\n    close_eof: true\n' "$LOG"
  fi
  processors_yaml
  output_yaml
  cat <<EOF
path.home: $WORK
kestrup.registry.path: $WORK/registry
kestrup.registry.flush: $REGISTRY_FLUSH
queue.mem:
  events: $QUEUE_EVENTS
  flush.min_events: $FLUSH_MIN_EVENTS
  flush.timeout: $FLUSH_TIMEOUT
logging.to_files: true
logging.level: info
EOF
  [ -z "${PROCESSORS_FILE:-}" ] || cat "$PROCESSORS_FILE"
} >"$WORK/kestrup.yml"
chmod 600 "$WORK/kestrup.yml"

# The collector shares the machine with the agent: its CPU over the agent's run is reported too.
proc_cpu_ticks() {
  [ -n "$1" ] || { echo 0; return; }
  awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
COLLECTOR_TICKS_BEFORE=$(proc_cpu_ticks "$COLLECTOR_PID")
PERF=()
[ -z "${PERF_DATA:-}" ] || PERF=(perf record ${PERF_RECORD_ARGS:--F 499} --call-graph dwarf,32768 -o "$PERF_DATA" --)
[ -z "${PERF_STAT:-}" ] || PERF=(perf stat -e "${PERF_STAT_EVENTS:-instructions,cycles,task-clock}" -o "$PERF_STAT" --)
# shellcheck disable=SC2206 # the wrapper is a command line, split at its spaces
[ -z "${AGENT_WRAPPER:-}" ] || PERF=($AGENT_WRAPPER)
set +e
(cd "$WORK" && SKARVEL_DAEMON=SKARVEL_SUB_PROC /usr/bin/time -v -o "$WORK/agent.time" \
  timeout -k 10 "$AGENT_TIMEOUT" "${PERF[@]}" "$SKARVEL" run --once >"$WORK/agent.out" 2>"$WORK/agent.err")
RC=$?
set -e
COLLECTOR_CPU=$(awk -v a="$COLLECTOR_TICKS_BEFORE" -v b="$(proc_cpu_ticks "$COLLECTOR_PID")" \
  -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz }')

agent_failed() {
  echo "bench: $*" >&2
  echo "--- agent standard error (tail)" >&2
  tail -n 20 "$WORK/agent.err" >&2 || true
  for f in "$WORK"/logs/kestrup*; do
    [ -f "$f" ] || continue
    echo "--- $f (errors and tail)" >&2
    grep -i error "$f" | head -n 10 >&2 || true
    tail -n 10 "$f" >&2
  done
  KEEP_WORKDIR=1
  exit 1
}

[ "$RC" -ne 124 ] || agent_failed "the agent did not finish within $AGENT_TIMEOUT s"
[ "$RC" -eq 0 ] || agent_failed "the agent exited with status $RC"
# Taken right after the agent's run, so that it tells what the host was like during it.
PROBE="(skipped)"
if [ "$OUTPUT" = file ]; then
  # Every line a whole event document holding the line's object under "json": counted, and the
  # first and last documents of the newest file checked.
  COUNTED=$(cat "$WORK"/out/events.ndjson* | wc -l)
  JSON_BYTES=$(cat "$WORK"/out/events.ndjson* | wc -c)
  [ "${CORE_PROBE:-1}" = 0 ] || PROBE=$(core_probe "$LOG")
  [ "$COUNTED" = "$LINES" ] ||
    agent_failed "the files hold ${COUNTED:-no} lines of $LINES"
  python3 - "$WORK/out/events.ndjson" <<'PY' || agent_failed "the file output's lines are not event documents"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
for line in (lines[0], lines[-1]):
    doc = json.loads(line)
    assert "@timestamp" in doc and "@metadata" in doc and isinstance(doc.get("json"), dict), line
PY
  awk -v j="$JSON_BYTES" -v b="$BYTES" 'BEGIN { exit !(j >= b) }' ||
    agent_failed "the files hold $JSON_BYTES bytes for a $BYTES-byte log (less than its objects)"
  rm -rf "$WORK/out"
elif [ "$OUTPUT" = kafka ]; then
  # The records in the topic, counted by the partitions' end offsets (kcat): the local cluster
  # keeps only the newest 100,000 records or 5 MB of each partition, so they cannot all be read
  # back. The bytes are what the output wrote to the brokers (compressed).
  PARTITION_ARGS=()
  for ((p = 0; p < KAFKA_PARTITIONS; p++)); do PARTITION_ARGS+=(-t "bench:$p:-1"); done
  kcat -b "$KAFKA_BOOTSTRAP" -Q "${PARTITION_ARGS[@]}" >"$WORK/offsets" 2>"$WORK/kcat.err" ||
    agent_failed "kcat could not query the topic: $(tail -n 3 "$WORK/kcat.err")"
  COUNTED=$(awk '$3 == "offset" { s += $4 } END { print s + 0 }' "$WORK/offsets")
  JSON_BYTES=$(grep -oh '"bytes_write":[0-9]*' "$WORK"/logs/kestrup* | tail -n 1 | cut -d: -f2)
  [ "${CORE_PROBE:-1}" = 0 ] || PROBE=$(core_probe "$LOG")
  [ "$COUNTED" = "$LINES" ] ||
    agent_failed "the topic holds ${COUNTED:-no} records of $LINES lines"
elif [ "$OUTPUT" = ferrow ]; then
  stop_peer
  read -r COUNTED JSON_BYTES < <(python3 - "$WORK/peer.err" <<'PY'
import json, sys
stats = {}
for line in open(sys.argv[1]):
    if "stopped: " in line:
        stats = json.loads(line.split("stopped: ", 1)[1])
print(stats.get("acknowledged", 0), stats.get("json_bytes", 0))
PY
  )
  [ "${CORE_PROBE:-1}" = 0 ] || PROBE=$(core_probe "$LOG")
  [ "$COUNTED" = "$LINES" ] ||
    agent_failed "the pipeline-server peer acknowledged ${COUNTED:-no} events of $LINES lines"
  # Whole event documents: at least the size of the lines' objects.
  awk -v j="$JSON_BYTES" -v b="$BYTES" 'BEGIN { exit !(j >= b) }' ||
    agent_failed "the peer received $JSON_BYTES bytes for a $BYTES-byte log"
elif [ "$OUTPUT" = redis ]; then
  # The list's length, its bytes (the documents and the list's overhead, as the server counts
  # them), and its first and last documents, which must be whole events.
  COUNTED=$(redis-cli -p "$REDIS_PORT" llen bench)
  JSON_BYTES=$(redis-cli -p "$REDIS_PORT" memory usage bench samples 0)
  for i in 0 -1; do redis-cli -p "$REDIS_PORT" lindex bench $i; done >"$WORK/ends.ndjson"
  stop_peer
  [ "${CORE_PROBE:-1}" = 0 ] || PROBE=$(core_probe "$LOG")
  [ "$COUNTED" = "$LINES" ] ||
    agent_failed "the list holds ${COUNTED:-no} documents of $LINES lines"
  python3 - "$WORK/ends.ndjson" <<'PY' || agent_failed "the list's ends are not event documents"
import json, sys
for line in open(sys.argv[1]).read().splitlines():
    doc = json.loads(line)
    assert "@timestamp" in doc and "@metadata" in doc and isinstance(doc.get("json"), dict), line
PY
  awk -v j="$JSON_BYTES" -v b="$BYTES" 'BEGIN { exit !(j >= b) }' ||
    agent_failed "the list holds $JSON_BYTES bytes for a $BYTES-byte log"
else
  COUNTED=$(collector_events events)
  [ "${CORE_PROBE:-1}" = 0 ] || PROBE=$(core_probe "$LOG")
  [ "$COUNTED" = "$LINES" ] ||
    agent_failed "the collector counted ${COUNTED:-no} events of $LINES lines"
  # Counting alone would also pass with nulls or whole events on the wire; the collector must get
  # the decoded objects themselves, which re-encoded (sorted keys, six-digit floats, escapes) come
  # to about the size of the lines they were read from.
  JSON_BYTES=$(collector_events json_bytes)
  if [ "$LOG_FORMAT" = json ]; then
    awk -v j="$JSON_BYTES" -v b="$BYTES" 'BEGIN { exit !(j >= 0.9 * b && j <= 1.3 * b) }' ||
      agent_failed "the collector received $JSON_BYTES bytes of JSON for a $BYTES-byte log" \
        "(expected the lines' objects: 0.9 to 1.3 times the log's size)"
  else
    # Plain lines have no `json` field and go out as whole events: at least the lines themselves.
    awk -v j="$JSON_BYTES" -v b="$BYTES" 'BEGIN { exit !(j >= b) }' ||
      agent_failed "the collector received $JSON_BYTES bytes of JSON for a $BYTES-byte log" \
        "(expected whole events, at least the log's size)"
  fi
fi
read -r AGENT_WALL AGENT_CPU AGENT_RSS_KIB < <(parse_time_v "$WORK/agent.time") ||
  die "cannot read $WORK/agent.time"

awk -v lines="$LINES" -v bytes="$BYTES" \
  -v aw="$AGENT_WALL" -v ac="$AGENT_CPU" -v arss="$AGENT_RSS_KIB" \
  -v gw="$GZIP_WALL" -v gc="$GZIP_CPU" '
  function verdict(ok) { return ok ? "PASS" : "FAIL" }
  BEGIN {
    # /usr/bin/time counts in hundredths; a floor keeps tiny runs from dividing by zero.
    if (aw < 0.01) aw = 0.01
    if (gw < 0.01) gw = 0.01
    a_lps = lines / aw; g_lps = lines / gw
    a_cpu = ac * 1e6 / lines; g_cpu = gc * 1e6 / lines
    cpu_ratio = g_cpu > 0 ? a_cpu / g_cpu : 0
    rss = arss / 1024
    printf "results (%d lines, %.1f MiB)\n", lines, bytes / 1048576
    printf "  %-6s %12s %10s %10s %16s\n", "", "lines/s", "wall s", "cpu s", "cpu s/M lines"
    printf "  %-6s %12.0f %10.2f %10.2f %16.2f\n", "agent", a_lps, aw, ac, a_cpu
    printf "  %-6s %12.0f %10.2f %10.2f %16.2f\n", "gzip", g_lps, gw, gc, g_cpu
    printf "  throughput agent/gzip: %.2f\n", a_lps / g_lps
    printf "  cpu agent/gzip:        %.2f\n", cpu_ratio
    printf "  agent peak RSS:        %.1f MiB\n", rss
    printf "targets\n"
    printf "  throughput >= gzip     %s\n", verdict(a_lps >= g_lps)
    printf "  cpu <= 1.6 x gzip      %s\n", verdict(g_cpu > 0 && a_cpu <= 1.6 * g_cpu)
    printf "  peak RSS < 64 MiB      %s\n", verdict(rss < 64)
  }' >"$WORK/results.txt"

if [ "$OUTPUT" = ferrow ]; then
  OUTPUT_LINE="output.ferrow      bulk_max_size $BATCH_SIZE, worker ${FERROW_WORKER:-2} load balanced, compression ${FERROW_COMPRESSION:-3}, peer $PEER_ADDR"
  COUNTED_LINE="peer acknowledged  $COUNTED events, $JSON_BYTES bytes of JSON"
elif [ "$OUTPUT" = redis ]; then
  OUTPUT_LINE="output.redis       bulk_max_size $BATCH_SIZE, worker ${REDIS_WORKER:-2} load balanced, one list, redis-server $PEER_ADDR"
  COUNTED_LINE="list held          $COUNTED documents, $JSON_BYTES bytes in the server"
elif [ "$OUTPUT" = file ]; then
  OUTPUT_LINE="output.file        json codec, rotate_every_kb $FILE_ROTATE_KB, all files kept"
  COUNTED_LINE="files held         $COUNTED lines, $JSON_BYTES bytes"
elif [ "$OUTPUT" = kafka ]; then
  OUTPUT_LINE="output.kafka       bulk_max_size $BATCH_SIZE, compression $KAFKA_COMPRESSION, local cluster $KAFKA_BOOTSTRAP, $KAFKA_PARTITIONS partitions"
  COUNTED_LINE="topic held         $COUNTED records, ${JSON_BYTES:-?} bytes written to it"
else
  OUTPUT_LINE="output.http        batch_size $BATCH_SIZE, 10 clients, collector $COLLECTOR_URL (count only)"
  COUNTED_LINE="collector counted  $COUNTED events, $JSON_BYTES bytes of JSON"
fi
if [ "$LOG_FORMAT" = json ]; then
  INPUT_LINE='log, json under "json", close_eof, run --once'
else
  INPUT_LINE="log, plain access-log lines, close_eof, run --once, processors: $PROCESSORS"
fi
cat <<EOF
settings
  agent              $SKARVEL
  log                $LOG
  $OUTPUT_LINE
  queue.mem          events $QUEUE_EVENTS, flush.min_events $FLUSH_MIN_EVENTS, flush.timeout $FLUSH_TIMEOUT
  registry           flush $REGISTRY_FLUSH
  input              $INPUT_LINE
  processors file    ${PROCESSORS_FILE:-none}
  gzip               -6 -c to /dev/null
  machine            $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)
  $COUNTED_LINE
  $(case "$OUTPUT" in ferrow | redis) echo "peer CPU         " ;; *) echo "collector CPU    " ;; esac)  $COLLECTOR_CPU s during the agent's run (the same two cores)
  core probe (s)     $PROBE
EOF
cat "$WORK/results.txt"
