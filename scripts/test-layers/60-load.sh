#!/usr/bin/env bash
# A short load test: the demo site through lighttpd on 127.0.0.1 under wrk at concurrency 64 for
# 10 seconds, every response checked, then no leftover process, zombie or temporary file (see
# tests/load/run.sh; the full 60-second run is `tests/load/run.sh 60`).
# Usage: bash 60-load.sh REPO_ROOT
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
bash "$root/tests/load/run.sh" 10
