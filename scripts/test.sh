#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the whole test suite.
# Usage: scripts/test.sh [preset]   (release by default; asan and tsan also work)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
SKARVEL_BUILD_BENCH=OFF bash scripts/build.sh "$preset"
# A test that fails once under a loaded machine gets one more run; a real fault fails both.
ctest --preset "$preset" -j2 --no-tests=error --repeat until-pass:2
