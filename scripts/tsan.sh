#!/usr/bin/env bash
# Builds the concurrent core under ThreadSanitizer and runs its tests: the memory queue, the disk
# spool, the acknowledgement tracking and the pipeline, the step pool and harvester registry, the
# event channel, the harvester, the timer service, the registrar and the script processor's
# session pool. Any data race fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(
  libtorva/publisher/queue/memqueue/libtorva_publisher_memqueue_test
  libtorva/publisher/queue/spool/libtorva_publisher_spool_test
  libtorva/publisher/pipeline/libtorva_publisher_pipeline_acker_test
  libtorva/publisher/pipeline/libtorva_publisher_pipeline_test
  kestrup/harvester/kestrup_harvester_test
  kestrup/channel/kestrup_channel_test
  kestrup/harvester/log/kestrup_harvester_log_test
  libtorva/common/timer/libtorva_common_timer_test
  kestrup/registrar/kestrup_registrar_test
  libtorva/processors/script/libtorva_processors_script_test
)
names=()
for t in "${targets[@]}"; do names+=("$(basename "$t")"); done
SKARVEL_BUILD_BENCH=OFF bash scripts/build.sh tsan "${names[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
failed=()
for t in "${targets[@]}"; do
  echo "-- tsan: $(basename "$t")"
  if ! "build/tsan/$t" --gtest_brief=1; then failed+=("$(basename "$t")"); fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tsan: failed: ${failed[*]}" >&2
  exit 1
fi
echo "tsan: ${#targets[@]} test programs passed"
