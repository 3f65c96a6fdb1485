# Shared helpers of the end-to-end benchmark scripts (sourced, not run).
#
# The caller sets ROOT (the checkout) and may set BUILD_DIR; the helpers set SKARVEL, COLLECTOR,
# COLLECTOR_PID and COLLECTOR_URL, and report failures on standard error with the prefix "bench:".

die() {
  echo "bench: $*" >&2
  exit 1
}

# Locates the agent and the local collector in BUILD_DIR (default build/release).
find_binaries() {
  BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
  # The agent runs from its own working directory, so a relative build path must be made absolute.
  BUILD_DIR=$(cd "$BUILD_DIR" 2>/dev/null && pwd) || die "no build directory ${BUILD_DIR}"
  SKARVEL=$BUILD_DIR/vornhttp/skarvel
  COLLECTOR=$BUILD_DIR/tools/collector/skarvel-collector
  [ -x "$SKARVEL" ] || die "no agent at $SKARVEL (build it, or point BUILD_DIR at a build)"
  [ -x "$COLLECTOR" ] || die "no collector at $COLLECTOR (build it, or point BUILD_DIR at a build)"
}

# Prints the path of the cached benchmark log with LINES lines, generating it on first use.
bench_log() {
  local lines=$1 format=${2:-json} dir=$ROOT/build/bench-data
  local file=$dir/log-$lines.json
  [ "$format" = json ] || file=$dir/log-$lines.$format
  if [ ! -s "$file" ]; then
    mkdir -p "$dir"
    echo "bench: generating $lines lines into $file" >&2
    python3 "$ROOT/bench/e2e/gen_log.py" "$lines" "$file" 20240301 "$format" ||
      die "log generation failed"
  fi
  echo "$file"
}

# Starts `skarvel-collector --port 0 --output ''` (count only), its standard error in $1, and waits
# for the first line that names its address.
start_collector() {
  local err=$1 i addr
  "$COLLECTOR" --port 0 --output '' 2>"$err" &
  COLLECTOR_PID=$!
  for ((i = 0; i < 100; i++)); do
    addr=$(sed -n '1s/^skarvel-collector listening on \([0-9.]*:[0-9]*\)$/\1/p' "$err")
    [ -n "$addr" ] && break
    kill -0 "$COLLECTOR_PID" 2>/dev/null || die "collector exited: $(cat "$err")"
    sleep 0.1
  done
  [ -n "$addr" ] || die "collector named no address within 10 s: $(cat "$err")"
  COLLECTOR_URL=http://$addr
}

stop_collector() {
  if [ -n "${COLLECTOR_PID:-}" ]; then
    kill -TERM "$COLLECTOR_PID" 2>/dev/null || true
    wait "$COLLECTOR_PID" 2>/dev/null || true
    COLLECTOR_PID=
  fi
}

# Prints one counter of the collector (GET /stats), by default the count of received events.
collector_events() {
  local stats key=${1:-events}
  stats=$(curl -fsS "$COLLECTOR_URL/stats") || die "GET $COLLECTOR_URL/stats failed"
  sed -n "s/.*\"$key\":\([0-9]*\).*/\1/p" <<<"$stats"
}

# Reads a `/usr/bin/time -v` report and prints "WALL_SECONDS CPU_SECONDS MAXRSS_KIB".
# Wall clock comes as m:ss.ss or h:mm:ss; CPU is user + system time.
parse_time_v() {
  awk -F': ' '
    /Elapsed \(wall clock\) time/ {
      n = split($NF, p, ":")
      wall = 0
      for (i = 1; i <= n; i++) wall = wall * 60 + p[i]
      have_wall = 1
    }
    /^[ \t]*User time \(seconds\)/ { user = $NF; have_user = 1 }
    /^[ \t]*System time \(seconds\)/ { sys = $NF; have_sys = 1 }
    /Maximum resident set size \(kbytes\)/ { rss = $NF; have_rss = 1 }
    END {
      if (!(have_wall && have_user && have_sys && have_rss)) exit 1
      printf "%.3f %.3f %d\n", wall, user + sys, rss
    }' "$1"
}

# Writes a JSON-decoding log input block for kestrup.yml: the decoded object stays under `json`,
# which is the field the HTTP output sends. $1 is the path pattern, further lines are extra keys.
log_input_yaml() {
  local paths=$1
  shift
  printf 'kestrup.inputs:\n  - type: log\n    paths: ["%s"]\n    json:\n      keys_under_root: false\n' \
    "$paths"
  local extra
  for extra in "$@"; do printf '    %s\n' "$extra"; done
}

# CPU ticks (utime + stime) of a process from /proc/<pid>/stat; the command name may hold spaces,
# so the fields are counted after its closing parenthesis.
proc_cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  awk '{ print $12 + $13 }' <<<"$stat"
}

# CPU time in nanoseconds of a process: the run time of its live threads from
# /proc/<pid>/task/*/schedstat. Far finer than ticks, for windows in which a process uses a few
# dozen ticks; threads that end inside a window take their share with them.
proc_cpu_ns() {
  [ -d "/proc/$1/task" ] || return 1
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'
}

# The thread ids of a process, sorted, on one line.
proc_tids() {
  ls "/proc/$1/task" 2>/dev/null | sort -n | tr '\n' ' '
}

proc_threads() {
  awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null
}

# How fast each core runs two kinds of work just now, as user CPU seconds: an allocation-heavy
# Python loop (pointer chasing and small objects, like the agent's event handling) and `gzip -6`
# over the first 16 MiB of $1 (a small, compute-bound working set). On a shared host one core at
# a time may run the first kind much slower while gzip does not notice: the agent, which uses both
# cores, then pays for it and gzip does not. Prints "cpu<N> alloc <s> gzip <s>" per core.
core_probe() {
  local log=$1 cpu slice
  command -v taskset >/dev/null || { echo "(taskset missing)"; return; }
  slice=$(mktemp "${TMPDIR:-/tmp}/skarvel-probe.XXXXXX")
  head -c 16777216 "$log" >"$slice"
  for ((cpu = 0; cpu < $(nproc); cpu++)); do
    local alloc gz
    alloc=$({ /usr/bin/time -f %U taskset -c "$cpu" python3 -c '
d = {}
for i in range(600000):
    d[str(i)] = [i, str(i * 7)]
    if len(d) > 50000:
        d.clear()
' >/dev/null; } 2>&1)
    gz=$({ /usr/bin/time -f %U taskset -c "$cpu" gzip -6 -c "$slice" >/dev/null; } 2>&1)
    printf 'cpu%d alloc %s gzip %s  ' "$cpu" "$alloc" "$gz"
  done
  rm -f "$slice"
  echo
}
