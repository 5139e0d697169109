#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs every
# target for SECONDS seconds, all at once. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS defaults to 60; the targets default to every fuzz/*_fuzzer.cc.
# Each target starts from its seeds in fuzz/corpus/NAME (never written to) and keeps what it finds
# in BUILD/corpus/NAME, so a later run goes on from there. A finding is written to
# BUILD/artifacts/NAME/ and fails the run. Set QUILLMERE_FUZZ_BUILD to use another build folder.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
build=${QUILLMERE_FUZZ_BUILD:-$root/build-fuzz}

if ! command -v clang++ >/dev/null; then
  scripts/install-deps.sh clang >/dev/null || { echo "fuzz: clang is not available" >&2; exit 77; }
fi
cmake --preset fuzz -B "$build" >/dev/null || exit 1
cmake --build "$build" >/dev/null || { cmake --build "$build"; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzzer.cc; do
    name=$(basename "$source" .cc)
    targets+=("${name%_fuzzer}")
  done
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
}
trap cleanup EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
for name in "${targets[@]}"; do
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
  # -timeout: one input that runs this long is a hang; -rss_limit_mb: a bound on memory.
  "$build/${name}_fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" \
    "$build/corpus/$name" "$root/fuzz/corpus/$name" >"$build/$name.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$')
    echo "fuzz $name: ${seconds}s, ${runs:-?} inputs, no finding"
  else
    status=1
    echo "fuzz $name: FINDING (see $build/$name.log and $build/artifacts/$name/)"
    grep -m1 -A3 -E 'ERROR|invariant broken' "$build/$name.log"
  fi
done
pids=()
exit $status
