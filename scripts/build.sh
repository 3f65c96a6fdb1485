#!/usr/bin/env bash
# Configures and builds one preset (default: release). Usage: scripts/build.sh [preset] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# ccache keys on paths relative to the checkout, so a fresh clone reuses what another built.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
preset=${1:-release}
shift || true
# Benchmarks are built unless SKARVEL_BUILD_BENCH=OFF (the test run does not need them).
cmake --preset "$preset" -DSKARVEL_BUILD_BENCH="${SKARVEL_BUILD_BENCH:-ON}" >/dev/null
cmake --build --preset "$preset" -- "$@"
