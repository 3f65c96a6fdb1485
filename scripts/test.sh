#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the test suite.
# Usage: scripts/test.sh [preset] [ctest arguments...]
#   scripts/test.sh                  every test of the release build (what CI runs first)
#   scripts/test.sh release -LE slow a quick local loop without the long end-to-end suites
#   scripts/test.sh asan             every test under AddressSanitizer and UBSan
# No test is retried: a test that fails once fails the run, and ctest names it at the end.
# Randomised tests print their seed; SKARVEL_TEST_SEED=<n> repeats a run.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
SKARVEL_BUILD_BENCH=OFF bash scripts/build.sh "$preset"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --preset "$preset" -j2 --no-tests=error "$@"
