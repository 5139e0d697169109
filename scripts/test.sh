#!/usr/bin/env bash
# Builds everything and runs every test layer:
#   release  - Release build with warnings as errors: unit and end-to-end tests, each in its own
#              process under ctest and, at the same time, all of them in one process
#              (build/quillmere_tests alone), where a test that leaves the environment or the
#              working directory changed makes later ones fail
#   sanitize - AddressSanitizer + UndefinedBehaviorSanitizer build: the same tests, both ways
#   then every further layer script scripts/test-layers/NAME.sh, in name order (real web servers,
#   a real browser, fuzzing, valgrind, ...). A layer that cannot run here (a package that cannot be
#   installed) says so and is counted as skipped.
# Ends with one line "layers: N passed, N failed" and a non-zero status when any layer failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
passed=0 failed=0 skipped=0 failures=()

run_layer() {  # name, command...
  local name=$1
  shift
  echo
  echo "== layer $name"
  "$@"
  local status=$?
  case $status in
    0) passed=$((passed + 1)) ;;
    77) skipped=$((skipped + 1)); echo "== layer $name skipped" ;;
    *) failed=$((failed + 1)); failures+=("$name"); echo "== layer $name FAILED (status $status)" ;;
  esac
}

# Runs the tests of build directory $1 under ctest, each in its own process, and at the same time
# the whole test binary as one process; its output is shown only when it fails.
run_tests() {
  local build=$1 log status=0
  log=$(mktemp)
  "$build/quillmere_tests" --gtest_brief=1 >"$log" 2>&1 &
  local whole=$!
  ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1
  if wait "$whole"; then
    echo "$build/quillmere_tests as one process: passed ($(grep -o '[0-9]* tests from' "$log" |
      head -1 | cut -d' ' -f1) tests)"
  else
    cat "$log"
    echo "$build/quillmere_tests as one process: FAILED"
    status=1
  fi
  rm -f "$log"
  return $status
}

release() {
  cmake --preset release >/dev/null &&
    cmake --build build &&
    run_tests build
}

sanitize() {
  cmake --preset sanitize >/dev/null &&
    cmake --build build-asan &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build-asan
}

if ! scripts/install-deps.sh; then
  echo "layers: 0 passed, 1 failed"
  exit 1
fi
run_layer release release
run_layer sanitize sanitize
for layer in scripts/test-layers/*.sh; do
  [ -e "$layer" ] || continue
  run_layer "$(basename "$layer" .sh)" bash "$layer" "$root"
done

echo
[ ${#failures[@]} -eq 0 ] || echo "failed layers: ${failures[*]}"
[ "$skipped" -eq 0 ] || echo "skipped layers: $skipped (see their messages above)"
echo "layers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
