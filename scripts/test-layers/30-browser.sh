#!/usr/bin/env bash
# Layer: the demo site in a real browser. Serves examples/site with the README's main command
# (scripts/serve.sh, lighttpd) on a free port on 127.0.0.1, and drives Debian's chromium, headless,
# with playwright-core from npm (tests/browser/demo.test.mjs): every page of the menu, the GET and
# POST forms filled in with values holding <b> and &, checked as rendered text, and the 404 page.
# Screenshots go to out/browser/ (home.png and a few more).
# Usage: bash scripts/test-layers/30-browser.sh REPO_ROOT
# Exit status: 0 passed, 77 skipped (chromium, node or playwright-core cannot be had), else failed.
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$root"
log=$(mktemp)
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then
    kill -INT -- "-$serve_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 -- "-$serve_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$serve_pid" 2>/dev/null
  fi
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

skip() {
  echo "browser layer skipped: $1"
  [ -s "$log" ] && tail -5 "$log" | sed 's/^/  /'
  exit 77
}

scripts/install-deps.sh chromium lighttpd perl >"$log" 2>&1 ||
  skip "chromium or lighttpd cannot be installed here"
chromium=$(command -v chromium) || skip "no chromium on PATH after installing the chromium package"

node_major() { node -e 'console.log(process.versions.node.split(".")[0])' 2>/dev/null || echo 0; }
if [ "$(node_major)" -lt 20 ]; then
  scripts/install-deps.sh nodejs npm >"$log" 2>&1 || true
fi
[ "$(node_major)" -ge 20 ] || skip "playwright-core needs node 20 or later (found: $(node --version 2>&1))"
command -v npm >/dev/null || skip "npm is not installed"
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error) >"$log" 2>&1 ||
  skip "playwright-core cannot be installed from npm"

if ! scripts/build.sh >"$log" 2>&1; then
  cat "$log"
  echo "browser layer: the build failed"
  exit 1
fi

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
  console.log(s.address().port); s.close(); });')
setsid bash scripts/serve.sh --port "$port" >"$log" 2>&1 </dev/null &
serve_pid=$!
up=
for _ in $(seq 1 600); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  kill -0 "$serve_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$up" ]; then
  cat "$log"
  echo "browser layer: scripts/serve.sh did not serve on port $port"
  exit 1
fi

out=$root/out/browser
mkdir -p "$out"
echo "chromium: $("$chromium" --version 2>/dev/null | tail -1); demo site at http://127.0.0.1:$port/"
BASE_URL=http://127.0.0.1:$port/ OUT_DIR=$out CHROMIUM=$chromium \
  timeout -k 10 170 node --test tests/browser/demo.test.mjs
status=$?
[ $status -eq 0 ] && echo "screenshots: $(cd "$out" && ls ./*.png | tr '\n' ' ')(in $out)"
exit $status
