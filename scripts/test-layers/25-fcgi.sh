#!/usr/bin/env bash
# Layer: the FastCGI responder, quillmere-fcgi, in both of its modes (requests served in the
# workers' own processes, the default, and --isolate). For each mode: its protocol, bad-input and
# fault cases against a raw FastCGI client (tests/fcgi/run_faults.py, the two modes side by side);
# the servers test table through nginx (fastcgi_pass), lighttpd (mod_fastcgi) and Apache httpd
# (mod_proxy_fcgi) with the responder, each response compared with the CGI program's own
# (tests/fcgi/run_fcgi_servers.py); 12 seconds of random requests through one long-lived worker,
# each compared with a fresh CGI run (tests/fcgi/differential.py; README has the 10,000-request
# run). Then two responders behind one nginx, one killed mid-load (tests/fcgi/scale_out.py).
# Usage: bash scripts/test-layers/25-fcgi.sh REPO_ROOT
# Exit status: 0 passed, 77 skipped (python3 missing), anything else failed. A web server that
# cannot be installed is named and left out; the other parts still run.
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$root"

if ! command -v python3 >/dev/null; then
  echo "fcgi layer skipped: python3 is not installed (the tests' FastCGI client needs it)"
  exit 77
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
scripts/install-deps.sh nginx lighttpd apache2 >"$log" 2>&1 || true
servers=() skipped=()
for server in nginx lighttpd apache2; do
  if dpkg-query -W -f='${Status}' "$server" 2>/dev/null | grep -q 'install ok installed'; then
    servers+=("$server")
  else
    skipped+=("$server")
  fi
done
if ! scripts/build.sh >"$log" 2>&1; then
  cat "$log"
  echo "fcgi layer: the build failed"
  exit 1
fi

status=0
responder=$root/build/quillmere-fcgi
program=$root/build/quillmere
cd tests/fcgi
# The two modes' fault cases wait on timeouts most of the time: they run side by side, each with
# its own output.
faults_isolated=$(mktemp)
timeout -k 10 150 python3 run_faults.py "$responder" "$program" --isolate >"$faults_isolated" 2>&1 &
isolated_pid=$!
timeout -k 10 150 python3 run_faults.py "$responder" "$program" || status=1
wait "$isolated_pid" || status=1
cat "$faults_isolated"
rm -f "$faults_isolated"
for mode in "" --isolate; do
  if [ ${#servers[@]} -gt 0 ]; then
    timeout -k 10 150 python3 run_fcgi_servers.py "$root" "$program" "$responder" $mode \
      "${servers[@]}" || status=1
  fi
  timeout -k 10 90 python3 differential.py "$responder" "$program" 12 $mode || status=1
done
if [[ " ${servers[*]} " == *" nginx "* ]]; then
  timeout -k 10 90 python3 scale_out.py "$root" "$program" "$responder" 6 || status=1
fi
for server in "${skipped[@]}"; do
  echo "fcgi layer: skipped $server (it cannot be installed)"
done
exit $status
