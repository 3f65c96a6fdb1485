#!/usr/bin/env bash
# Network inputs benchmark: the same JSON lines shipped to the local collector through the file
# input and through the tcp input, side by side in one agent, then UDP datagrams at a fixed rate
# with the loss counted.
#
# usage: bench/e2e/network.sh
#
# Environment (defaults in brackets):
#   BUILD_DIR     build holding vornhttp/skarvel, tools/collector/skarvel-collector and
#                 bench/e2e/skarvel-udp-send [build/release]
#   LINES         lines of the file and of the TCP run, about 300 bytes each [1000000]
#   CONNS         TCP connections the lines are spread over [10]
#   UDP_COUNT     datagrams of the UDP run [500000]
#   UDP_RATE      datagrams a second [100000]
#   READ_BUFFER   read_buffer of the udp input [16MiB]
#   NET_JSON      how tcp and udp events get the `json` field the HTTP output ships: "decode"
#                 (decode_json_fields into json, as for JSON senders) or "message" (the line as
#                 json.message) [decode]
#   BATCH_SIZE, QUEUE_EVENTS  as in run.sh [1024, 4096]
#   PHASES        which phases run: "all", or "udp" alone [all]
#
# The file phase links the log into the watched folder; the TCP phase sends it over CONNS
# connections. Each phase's rate is its lines over the time from the start of the phase until the
# collector has counted them all. The UDP phase prints datagrams sent, received by the collector,
# and the agent's kestrup.input.udp.datagrams.* counters from its stats endpoint. Exits 1 when a
# run breaks (the agent dies, or lines of the file or TCP phases do not all arrive).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/e2e/lib.sh
. "$ROOT/bench/e2e/lib.sh"

LINES=${LINES:-1000000}
CONNS=${CONNS:-10}
UDP_COUNT=${UDP_COUNT:-500000}
UDP_RATE=${UDP_RATE:-100000}
READ_BUFFER=${READ_BUFFER:-16MiB}
NET_JSON=${NET_JSON:-decode}
BATCH_SIZE=${BATCH_SIZE:-1024}
QUEUE_EVENTS=${QUEUE_EVENTS:-4096}
PHASES=${PHASES:-all}

find_binaries
[ -x "$BUILD_DIR/bench/e2e/skarvel-udp-send" ] || die "no $BUILD_DIR/bench/e2e/skarvel-udp-send (build the target skarvel-udp-send)"
LOG=$(bench_log "$LINES")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/skarvel-netbench.XXXXXX")
AGENT_PID=
cleanup() {
  [ -z "$AGENT_PID" ] || { kill -TERM "$AGENT_PID" 2>/dev/null; wait "$AGENT_PID" 2>/dev/null || true; }
  stop_collector
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
TCP_PORT=$(free_port SOCK_STREAM)
UDP_PORT=$(free_port SOCK_DGRAM)
STATS_PORT=$(free_port SOCK_STREAM)

case "$NET_JSON" in
  decode) PROCESSORS='    processors:
      - decode_json_fields: {fields: [message], target: json}
      - drop_fields: {fields: [message]}' ;;
  message) PROCESSORS='    processors:
      - rename: {fields: [{from: message, to: json.message}]}' ;;
  *) die "NET_JSON is decode or message, not $NET_JSON" ;;
esac

mkdir -p "$WORK/logs"
start_collector "$WORK/collector.err"
cat >"$WORK/kestrup.yml" <<YAML
kestrup.inputs:
  - type: log
    paths: ["$WORK/logs/*.json"]
    json.keys_under_root: false
    scan_frequency: 100ms
    close_eof: true
  - type: tcp
    host: 127.0.0.1:$TCP_PORT
$PROCESSORS
  - type: udp
    host: 127.0.0.1:$UDP_PORT
    read_buffer: $READ_BUFFER
    max_message_size: 2KiB
$PROCESSORS
path.home: $WORK
kestrup.registry.flush: 200ms
http.enabled: true
http.port: $STATS_PORT
output.http:
  url: $COLLECTOR_URL/
  app_id: bench
  batch_size: $BATCH_SIZE
  retry_interval: 1
queue.mem:
  events: $QUEUE_EVENTS
  flush.min_events: $BATCH_SIZE
  flush.timeout: 100ms
logging.to_files: true
logging.level: info
logging.metrics.enabled: false
YAML
chmod 600 "$WORK/kestrup.yml"

(cd "$WORK" && SKARVEL_DAEMON=SKARVEL_SUB_PROC exec "$SKARVEL" run >"$WORK/agent.out" 2>"$WORK/agent.err") &
AGENT_PID=$!
for ((i = 0; i < 100; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$TCP_PORT") 2>/dev/null && break
  kill -0 "$AGENT_PID" 2>/dev/null || die "agent exited: $(tail -5 "$WORK/agent.err")"
  sleep 0.1
done

now() { date +%s.%N; }
# Waits until the collector has counted $1 events; fails after $2 seconds.
await_events() {
  local want=$1 limit=$2 start
  start=$(now)
  while [ "$(collector_events)" -lt "$want" ]; do
    kill -0 "$AGENT_PID" 2>/dev/null || die "agent exited: $(tail -5 "$WORK/agent.err")"
    if awk -v s="$start" -v n="$(now)" -v l="$limit" 'BEGIN { exit !(n - s > l) }'; then
      die "only $(collector_events) of $want events after $limit s"
    fi
    sleep 0.05
  done
}
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }
HZ=$(getconf CLK_TCK)
cpu_s() { awk -v a="$1" -v b="$2" -v hz="$HZ" 'BEGIN { printf "%.2f", (b - a) / hz }'; }

cat "$LOG" >/dev/null # from the page cache in both phases
BASE=$(collector_events)

if [ "$PHASES" = all ]; then
# File phase.
CPU0=$(proc_cpu_ticks "$AGENT_PID")
T0=$(now)
ln "$LOG" "$WORK/logs/bench.json" 2>/dev/null || cp "$LOG" "$WORK/logs/bench.json"
await_events $((BASE + LINES)) 900
T1=$(now)
CPU1=$(proc_cpu_ticks "$AGENT_PID")
FILE_RATE=$(rate "$LINES" "$T0" "$T1")

# TCP phase: the same lines over CONNS connections.
split -n "l/$CONNS" -d "$LOG" "$WORK/part."
T2=$(now)
SENDERS=()
for part in "$WORK"/part.*; do
  (cat "$part" >"/dev/tcp/127.0.0.1/$TCP_PORT") &
  SENDERS+=($!)
done
wait "${SENDERS[@]}"
await_events $((BASE + 2 * LINES)) 900
T3=$(now)
CPU2=$(proc_cpu_ticks "$AGENT_PID")
TCP_RATE=$(rate "$LINES" "$T2" "$T3")
fi

# UDP phase.
BEFORE_UDP=$(collector_events)
[ -n "${CPU2:-}" ] || CPU2=$(proc_cpu_ticks "$AGENT_PID")
T4=$(now)
SENT=$("$BUILD_DIR/bench/e2e/skarvel-udp-send" "127.0.0.1:$UDP_PORT" "$LOG" "$UDP_COUNT" "$UDP_RATE")
# Whatever is still on its way arrives within a few seconds once sending stops.
last=-1
while [ "$(collector_events)" != "$last" ]; do
  last=$(collector_events)
  sleep 2
done
CPU3=$(proc_cpu_ticks "$AGENT_PID")
RECEIVED=$(($(collector_events) - BEFORE_UDP))
STATS=$(curl -fsS "http://127.0.0.1:$STATS_PORT/stats" || echo '{}')
udp_counter() {
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d.get("kestrup",{}).get("input",{}).get("udp",{}).get("datagrams",{}).get(sys.argv[2],"?"))' "$STATS" "$1"
}
RSS=$(awk '/^VmHWM:/ { print $2 }' "/proc/$AGENT_PID/status")
LOST=$((UDP_COUNT - RECEIVED))

echo "settings: lines=$LINES conns=$CONNS net_json=$NET_JSON batch_size=$BATCH_SIZE queue.mem.events=$QUEUE_EVENTS"
if [ "$PHASES" = all ]; then
  echo "file input: $FILE_RATE lines/s, agent CPU $(cpu_s "$CPU0" "$CPU1") s"
  echo "tcp input:  $TCP_RATE lines/s, agent CPU $(cpu_s "$CPU1" "$CPU2") s"
  awk -v t="$TCP_RATE" -v f="$FILE_RATE" 'BEGIN { r = t / f; printf "tcp/file: %.2f (%s, target >= 0.80)\n", r, ((r >= 0.8) ? "PASS" : "FAIL") }'
fi
echo "udp: $SENT; collector received $RECEIVED, lost $LOST ($(awk -v l="$LOST" -v n="$UDP_COUNT" 'BEGIN { printf "%.2f", 100 * l / n }')%)"
echo "udp agent counters: received $(udp_counter received), dropped $(udp_counter dropped), truncated $(udp_counter truncated); agent CPU $(cpu_s "$CPU2" "$CPU3") s"
echo "agent peak RSS: $((RSS / 1024)) MiB"
