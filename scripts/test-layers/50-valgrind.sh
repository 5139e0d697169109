#!/usr/bin/env bash
# Runs the end-to-end cases (RequestFlow, Pages, Hostile, Attacks, and TraceTool, which runs the
# request inside the tracer) with the program under valgrind
# memcheck: any memory error, or any definite or indirect leak, fails the case (valgrind's report
# lands on the program's standard error, which every case checks, and its exit status becomes 99).
# The largest hostile inputs are made smaller under the wrapper, and the program's own memory
# bounds are not checked there. Usage: bash 50-valgrind.sh REPO_ROOT
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 1
build=$root/build-valgrind

if ! command -v valgrind >/dev/null; then
  if ! scripts/install-deps.sh valgrind >/dev/null 2>&1 || ! command -v valgrind >/dev/null; then
    echo "valgrind: cannot be installed here (needs root and the Debian package valgrind)"
    exit 77
  fi
fi

# A plain optimized build with debug information (valgrind cannot run sanitizer builds), the
# program linked dynamically: memcheck can only watch the allocator of a program that links the C
# library dynamically.
cmake --preset valgrind >/dev/null || exit 1
cmake --build "$build" >/dev/null || { cmake --build "$build"; exit 1; }

# --vgdb=no: no debugger pipes in /tmp, which the temporary-file case checks.
export QUILLMERE_TEST_WRAPPER="valgrind -q --vgdb=no --error-exitcode=99 --leak-check=full \
--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect"
echo "valgrind: end-to-end cases under: $QUILLMERE_TEST_WRAPPER"
# valgrind needs descriptors of its own, so the case that limits the program to four cannot run
# under it.
ctest --test-dir "$build" -R '^(RequestFlow|Pages|Hostile|Attacks|TraceTool)\.' \
  -E '^Pages\.SinglePassWhenNoTemporaryFileCanBeMade$' -j "$(nproc)" --output-on-failure \
  --timeout 600
status=$?
[ $status -eq 0 ] && echo "valgrind: no memory error and no leak in any end-to-end case"
exit $status
