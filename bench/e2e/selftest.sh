#!/usr/bin/env bash
# Checks the benchmark's own machinery without running the agent: the log generator, the reading of
# /usr/bin/time reports, the /proc readings and the collector start-up.
#
# usage: bench/e2e/selftest.sh     (BUILD_DIR as for run.sh; the collector part needs a build)
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/e2e/lib.sh
. "$ROOT/bench/e2e/lib.sh"

T=$(mktemp -d "${TMPDIR:-/tmp}/skarvel-bench-selftest.XXXXXX")
trap 'stop_collector; rm -rf "$T"' EXIT
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
not() { ! "$@"; }

# --- generator: exact line count, valid nested objects of about 300 bytes, same seed same bytes
python3 "$ROOT/bench/e2e/gen_log.py" 3000 "$T/a.json" 7
python3 "$ROOT/bench/e2e/gen_log.py" 3000 "$T/b.json" 7
python3 "$ROOT/bench/e2e/gen_log.py" 3000 "$T/c.json" 8
check "generator writes exactly the lines asked for" test "$(wc -l <"$T/a.json")" -eq 3000
check "generator is deterministic for one seed" cmp -s "$T/a.json" "$T/b.json"
check "generator output depends on the seed" not cmp -s "$T/a.json" "$T/c.json"
check "generator leaves no partial file" test ! -e "$T/a.json.part"
check "every line is a JSON object with the nested keys, lines average 250..350 bytes" \
  python3 - "$T/a.json" <<'EOF'
import json, sys
total = 0
for raw in open(sys.argv[1], "rb"):
    total += len(raw)
    o = json.loads(raw)
    assert isinstance(o["http"]["request"]["method"], str)
    assert isinstance(o["user"]["id"], str) and len(o["trace"]["id"]) == 32
    assert isinstance(o["status"], int) and isinstance(o["duration_ms"], float)
    assert o["@timestamp"].endswith("Z") and o["message"]
avg = total / 3000
assert 250 <= avg <= 350, avg
EOF

# --- /usr/bin/time -v reports: both wall clock forms, kB to the caller, CPU = user + system
cat >"$T/short.time" <<'EOF'
	Command being timed: "gzip -6 -c x: y"
	User time (seconds): 3.21
	System time (seconds): 0.45
	Percent of CPU this job got: 98%
	Elapsed (wall clock) time (h:mm:ss or m:ss): 1:02.50
	Maximum resident set size (kbytes): 34567
	Exit status: 0
EOF
cat >"$T/long.time" <<'EOF'
	User time (seconds): 3600.00
	System time (seconds): 12.50
	Elapsed (wall clock) time (h:mm:ss or m:ss): 1:01:05
	Maximum resident set size (kbytes): 65536
EOF
sed '/Maximum resident/d' "$T/short.time" >"$T/broken.time"
check "m:ss.ss report" test "$(parse_time_v "$T/short.time")" = "62.500 3.660 34567"
check "h:mm:ss report" test "$(parse_time_v "$T/long.time")" = "3665.000 3612.500 65536"
check "a report lacking a figure is refused" not parse_time_v "$T/broken.time"
/usr/bin/time -v -o "$T/gzip.time" gzip -6 -c "$T/a.json" >/dev/null
read -r _ _ rss < <(parse_time_v "$T/gzip.time")
check "a real report of gzip reads" test "${rss:-0}" -gt 0

# --- /proc readings survive a command name with spaces and a parenthesis: a busy loop for about a
# second has spent some ticks, and no more than one core's worth
cp "$(command -v bash)" "$T/x) y z"
"$T/x) y z" -c 'while :; do :; done' &
busy=$!
sleep 1
ticks=$(proc_cpu_ticks "$busy")
check "CPU ticks of a busy process named 'x) y z' ($ticks)" \
  test "${ticks:-0}" -ge 5 -a "${ticks:-999}" -le "$(($(getconf CLK_TCK) * 3 / 2))"
check "threads of a single-threaded process" test "$(proc_threads "$busy")" = 1
kill "$busy"
wait "$busy" 2>/dev/null
check "a process that is gone gives no ticks" not proc_cpu_ticks "$busy"

# --- collector: starts on a free port, answers /stats with zero events
if (find_binaries) 2>/dev/null; then
  find_binaries
  start_collector "$T/collector.err"
  check "collector counts no events before any batch" test "$(collector_events events)" = 0
  check "collector answers the byte counter too" test "$(collector_events json_bytes)" = 0
  stop_collector
else
  echo "skip collector checks: no build at ${BUILD_DIR:-$ROOT/build/release}"
fi

[ "$failures" -eq 0 ] && echo "all checks passed" || echo "$failures check(s) failed"
[ "$failures" -eq 0 ]
