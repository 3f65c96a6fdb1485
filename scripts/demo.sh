#!/usr/bin/env bash
# The agent shipping sample logs to a local collector, from a fresh machine:
#   installs what is needed, builds, starts the local collector, writes sample log files (plain text,
#   JSON lines and a multi-line Java stack trace) and a kestrup.yml into a demo working directory,
#   runs `skarvel start` there, shows what the collector receives as it arrives, then `skarvel stop`.
# Usage: scripts/demo.sh [seconds to watch, default 15]. DEMO_DIR overrides the working directory
# (default: a new directory under /tmp); DEMO_PORT the collector's port (default 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
watch_seconds=${1:-15}
port=${DEMO_PORT:-8080}

SKARVEL_BUILD_BENCH=OFF bash scripts/build.sh release skarvel skarvel-collector
skarvel=$repo/build/release/vornhttp/skarvel
collector=$repo/build/release/tools/collector/skarvel-collector

demo=${DEMO_DIR:-$(mktemp -d /tmp/skarvel-demo.XXXXXX)}
mkdir -p "$demo/logs"
echo "demo working directory: $demo"

cleanup() {
  (cd "$demo" && [ -f sv.pid ] && "$skarvel" stop) || true
  [ -n "${collector_pid:-}" ] && kill "$collector_pid" 2>/dev/null || true
  [ -n "${tail_pid:-}" ] && kill "$tail_pid" 2>/dev/null || true
}
trap cleanup EXIT

# The local collector writes every event it accepts as one JSON line.
: > "$demo/collected.ndjson"
"$collector" --port "$port" --app-id demo --output "$demo/collected.ndjson" 2> "$demo/collector.err" &
collector_pid=$!
for _ in $(seq 50); do grep -q listening "$demo/collector.err" && break; sleep 0.1; done
head -1 "$demo/collector.err"

cat > "$demo/logs/app.log" <<'LOG'
2026-12-15 10:00:00 INFO  service started on port 8443
2026-12-15 10:00:01 WARN  cache miss ratio above 40%
2026-12-15 10:00:02 INFO  request GET /health 200 2ms
LOG
cat > "$demo/logs/events.json.log" <<'LOG'
{"ts":"2026-12-15T10:00:00Z","level":"info","service":"checkout","msg":"order placed","order":{"id":1042,"total":59.9}}
{"ts":"2026-12-15T10:00:03Z","level":"error","service":"checkout","msg":"payment declined","order":{"id":1043}}
LOG
cat > "$demo/logs/java.log" <<'LOG'
2026-12-15 10:00:04 ERROR request failed
java.lang.IllegalStateException: connection pool exhausted
    at com.example.db.Pool.acquire(Pool.java:88)
    at com.example.api.Orders.list(Orders.java:31)
Caused by: java.util.concurrent.TimeoutException
    at com.example.db.Pool.wait(Pool.java:120)
2026-12-15 10:00:05 INFO  retry succeeded
LOG

cat > "$demo/kestrup.yml" <<YML
kestrup:
  inputs:
    # Plain text lines.
    - type: log
      paths: ["$demo/logs/app.log"]
      scan_frequency: 1s
    # JSON lines: the decoded object is what the collector receives.
    - type: log
      paths: ["$demo/logs/*.json.log"]
      scan_frequency: 1s
      json.keys_under_root: false
    # A line that does not start with a date continues the message before it.
    - type: log
      paths: ["$demo/logs/java.log"]
      scan_frequency: 1s
      multiline.pattern: '^[0-9]{4}-[0-9]{2}-[0-9]{2}'
      multiline.negate: true
      multiline.match: after
output.http:
  url: "http://127.0.0.1:$port/bulk"
  app_id: demo
  batch_size: 50
  retry_interval: 1
path.data: "$demo/data"
path.logs: "$demo/agent-logs"
YML

echo "--- skarvel start"
(cd "$demo" && "$skarvel" start)
echo "--- events as the collector receives them (${watch_seconds}s)"
tail -n +1 -f "$demo/collected.ndjson" &
tail_pid=$!
# A few more lines while it runs.
sleep 3
echo "2026-12-15 10:00:06 INFO  appended while the agent runs" >> "$demo/logs/app.log"
echo '{"ts":"2026-12-15T10:00:07Z","level":"info","service":"checkout","msg":"appended JSON"}' \
  >> "$demo/logs/events.json.log"
sleep "$watch_seconds"
kill "$tail_pid" 2>/dev/null || true
tail_pid=
echo "--- skarvel stop"
(cd "$demo" && "$skarvel" stop)
echo "--- registry ($demo/data/registry/kestrup/data.json)"
cat "$demo/data/registry/kestrup/data.json"; echo
echo "collected $(wc -l < "$demo/collected.ndjson") events; agent logs in $demo/agent-logs"
