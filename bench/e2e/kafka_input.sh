#!/usr/bin/env bash
# Kafka input benchmark: fills a topic of the local Kafka cluster with the benchmark's JSON lines
# (kcat), then lets the agent consume them through the Kafka input into the HTTP output and the
# local collector.
#
# usage: bench/e2e/kafka_input.sh
#
# Environment (defaults in brackets):
#   BUILD_DIR         build holding vornhttp/skarvel, tools/collector/skarvel-collector and
#                     tools/kafka_broker/skarvel-kafka-broker [build/release]
#   LINES             records, the lines of the benchmark log (about 300 bytes each) [1000000]
#   KAFKA_PARTITIONS  partitions of the topic; the local cluster keeps at most 5 MB and 100,000
#                     records of each partition, so they must hold the whole log [100]
#   KAFKA_JSON        decode: decode_json_fields of `message` into `json` (as the file input
#                     decodes its lines); message: the record as `json.message` [decode]
#   BATCH_SIZE        output.http.batch_size [1024]
#   QUEUE_EVENTS      queue.mem.events [4096]
#   AGENT_TIMEOUT     seconds the agent may take for all records [600]
#
# The agent runs `run` (the input never ends by itself): the rate is the records over the time from
# its start until the collector has counted all of them, and the steady rate the same from the
# first counted event on (joining the consumer group takes the local cluster about 3 s, as a
# broker's group.initial.rebalance.delay.ms does); CPU seconds are the agent's at that moment and
# the peak RSS its VmHWM. Exits 1 when the run breaks (the agent dies, records are missing).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/e2e/lib.sh
. "$ROOT/bench/e2e/lib.sh"

LINES=${LINES:-1000000}
KAFKA_PARTITIONS=${KAFKA_PARTITIONS:-100}
KAFKA_JSON=${KAFKA_JSON:-decode}
BATCH_SIZE=${BATCH_SIZE:-1024}
QUEUE_EVENTS=${QUEUE_EVENTS:-4096}
AGENT_TIMEOUT=${AGENT_TIMEOUT:-600}
command -v kcat >/dev/null || die "kcat is missing (scripts/setup.sh installs it)"

find_binaries
BROKER=$BUILD_DIR/tools/kafka_broker/skarvel-kafka-broker
[ -x "$BROKER" ] || die "no Kafka cluster at $BROKER (build skarvel-kafka-broker)"
LOG=$(bench_log "$LINES")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/skarvel-kafkabench.XXXXXX")
AGENT_PID=
BROKER_PID=
cleanup() {
  [ -z "$AGENT_PID" ] || { kill -TERM "$AGENT_PID" 2>/dev/null; wait "$AGENT_PID" 2>/dev/null || true; }
  stop_collector
  [ -z "$BROKER_PID" ] || { kill -TERM "$BROKER_PID" 2>/dev/null; wait "$BROKER_PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

case "$KAFKA_JSON" in
  decode) PROCESSORS='    processors:
      - decode_json_fields: {fields: [message], target: json}
      - drop_fields: {fields: [message]}' ;;
  message) PROCESSORS='    processors:
      - rename: {fields: [{from: message, to: json.message}]}' ;;
  *) die "KAFKA_JSON is decode or message, not $KAFKA_JSON" ;;
esac

mkfifo "$WORK/broker.in"
"$BROKER" --brokers 1 --topic "bench:$KAFKA_PARTITIONS" <"$WORK/broker.in" >"$WORK/broker.out" \
  2>"$WORK/broker.err" &
BROKER_PID=$!
exec 9>"$WORK/broker.in" # keeps its standard input open
BOOTSTRAP=
for ((i = 0; i < 100; i++)); do
  BOOTSTRAP=$(head -n 1 "$WORK/broker.out")
  [ -n "$BOOTSTRAP" ] && break
  kill -0 "$BROKER_PID" 2>/dev/null || die "Kafka cluster exited: $(cat "$WORK/broker.err")"
  sleep 0.1
done
[ -n "$BOOTSTRAP" ] || die "the Kafka cluster named no address within 10 s"

echo "bench: producing $LINES records into $KAFKA_PARTITIONS partitions" >&2
PRODUCE_START=$(date +%s.%N)
# Every record goes to a partition of its own choosing (no sticky batches): the local cluster
# drops the oldest records of a partition beyond 5 MB, and batches of 10,000 records stuck to one
# partition filled some of them past that.
kcat -P -b "$BOOTSTRAP" -t bench -l -X linger.ms=20 -X batch.num.messages=10000 \
  -X sticky.partitioning.linger.ms=0 "$LOG" \
  2>"$WORK/kcat.err" || die "kcat could not produce: $(tail -n 3 "$WORK/kcat.err")"
PRODUCE_END=$(date +%s.%N)
PARTITION_ARGS=()
for ((p = 0; p < KAFKA_PARTITIONS; p++)); do PARTITION_ARGS+=(-t "bench:$p:-1"); done
kcat -b "$BOOTSTRAP" -Q "${PARTITION_ARGS[@]}" >"$WORK/offsets" 2>"$WORK/kcat.err" ||
  die "kcat could not query the topic: $(tail -n 3 "$WORK/kcat.err")"
PARTITION_ARGS=()
for ((p = 0; p < KAFKA_PARTITIONS; p++)); do PARTITION_ARGS+=(-t "bench:$p:-2"); done
kcat -b "$BOOTSTRAP" -Q "${PARTITION_ARGS[@]}" >"$WORK/starts" 2>"$WORK/kcat.err" ||
  die "kcat could not query the topic: $(tail -n 3 "$WORK/kcat.err")"
# The records the topic still holds: end offsets less the oldest kept.
PRODUCED=$(awk '$3 == "offset" { s += $4 } END { print s + 0 }' "$WORK/offsets")
DROPPED=$(awk '$3 == "offset" { s += $4 } END { print s + 0 }' "$WORK/starts")
[ "$PRODUCED" = "$LINES" ] || die "the topic took $PRODUCED records of $LINES"
[ "$DROPPED" = 0 ] || die "the local cluster dropped $DROPPED old records (more partitions hold more)"

start_collector "$WORK/collector.err"
cat >"$WORK/kestrup.yml" <<YAML
kestrup.inputs:
  - type: kafka
    hosts: ["$BOOTSTRAP"]
    topics: [bench]
    group_id: bench
$PROCESSORS
output.http:
  url: $COLLECTOR_URL/
  app_id: bench
  batch_size: $BATCH_SIZE
  retry_interval: 1
path.home: $WORK
queue.mem:
  events: $QUEUE_EVENTS
  flush.min_events: $BATCH_SIZE
  flush.timeout: 100ms
logging.to_files: true
logging.level: info
YAML
chmod 600 "$WORK/kestrup.yml"

START=$(date +%s.%N)
(cd "$WORK" && exec env SKARVEL_DAEMON=SKARVEL_SUB_PROC "$SKARVEL" run >"$WORK/agent.out" 2>"$WORK/agent.err") &
AGENT_PID=$!
COUNTED=0
FIRST=
FIRST_COUNT=0
DEADLINE=$((SECONDS + AGENT_TIMEOUT))
while :; do
  COUNTED=$(collector_events events)
  if [ -z "$FIRST" ] && [ "${COUNTED:-0}" -gt 0 ]; then FIRST=$(date +%s.%N) FIRST_COUNT=$COUNTED; fi
  [ "${COUNTED:-0}" -ge "$LINES" ] && break
  kill -0 "$AGENT_PID" 2>/dev/null || { tail -n 20 "$WORK/agent.err" >&2; die "the agent exited"; }
  [ "$SECONDS" -lt "$DEADLINE" ] || die "the collector counted $COUNTED of $LINES records in $AGENT_TIMEOUT s"
  sleep 0.05
done
END=$(date +%s.%N)
AGENT_TICKS=$(proc_cpu_ticks "$AGENT_PID")
RSS_KIB=$(awk '/^VmHWM:/ { print $2 }' "/proc/$AGENT_PID/status")
JSON_BYTES=$(collector_events json_bytes)
kill -TERM "$AGENT_PID"
wait "$AGENT_PID" || true
AGENT_PID=

awk -v lines="$LINES" -v s="$START" -v e="$END" -v ticks="$AGENT_TICKS" -v hz="$(getconf CLK_TCK)" \
  -v rss="$RSS_KIB" -v ps="$PRODUCE_START" -v pe="$PRODUCE_END" -v counted="$COUNTED" \
  -v jb="$JSON_BYTES" -v parts="$KAFKA_PARTITIONS" -v first="$FIRST" -v first_count="$FIRST_COUNT" -v mode="$KAFKA_JSON" \
  -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    wall = e - s; cpu = ticks / hz
    printf "settings\n"
    printf "  input              kafka, 1 local broker, %d partitions, json: %s\n", parts, mode
    printf "  produced           %d records in %.1f s (kcat)\n", lines, pe - ps
    printf "  collector counted  %d events, %d bytes of JSON\n", counted, jb
    printf "  machine            load %s\n", load
    printf "results\n"
    printf "  records/s          %.0f\n", lines / wall
    printf "  wall s             %.2f (%.2f until the first event arrived: joining the group)\n", wall, first - s
    steady = (lines - first_count) / (e - first)
    printf "  records/s after the first event  %.0f\n", steady
    printf "  agent CPU s        %.2f (%.2f per million records)\n", cpu, cpu * 1e6 / lines
    printf "  agent peak RSS     %.1f MiB\n", rss / 1024
    printf "targets\n"
    printf "  >= 200,000 records/s after the first event  %s\n", (steady >= 200000) ? "PASS" : "FAIL"
  }'
