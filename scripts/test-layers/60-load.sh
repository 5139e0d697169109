#!/usr/bin/env bash
# A short load test: the demo site on 127.0.0.1 under wrk at concurrency 64 for 10 seconds through
# lighttpd running the CGI program, then 10 seconds through nginx with the FastCGI responder,
# every response checked, then no leftover process, zombie or temporary file (see
# tests/load/run.sh; the full run is `tests/load/run.sh 60`, 60 seconds each).
# Usage: bash 60-load.sh REPO_ROOT
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
bash "$root/tests/load/run.sh" 10
