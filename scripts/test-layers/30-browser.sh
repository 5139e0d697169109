#!/usr/bin/env bash
# Layer: sites in a real browser. Serves examples/site with the README's main command
# (scripts/serve.sh, lighttpd) on a free port on 127.0.0.1, and drives Debian's chromium, headless,
# with playwright-core from npm (tests/browser/demo.test.mjs): every page of the menu, the GET and
# POST forms filled in with values holding <b> and &, checked as rendered text, and the 404 page.
# At the same time the site of the README's "Your own site in three steps", written from the README
# alone (tests/browser/readme_site.mjs), served with scripts/serve.sh --site and exported with
# quillmere-export --links, and traced with quillmere-trace (tests/browser/own_site.test.mjs): its
# pages, its greeting and contact form, the exported folder browsed as files and the traced pages;
# and the demo exported the same way, browsed through its menu. Screenshots go to out/browser/.
# Usage: bash scripts/test-layers/30-browser.sh REPO_ROOT
# Exit status: 0 passed, 77 skipped (chromium, node or playwright-core cannot be had), else failed.
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$root"
log=$(mktemp)
scratch=$(mktemp -d)
serve_pids=()
cleanup() {
  for pid in "${serve_pids[@]}"; do kill -INT -- "-$pid" 2>/dev/null; done
  for pid in "${serve_pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null
  done
  rm -rf "$log" "$scratch"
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

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });'
}
# Starts scripts/serve.sh with the given words on a free port, logging to $1; sets $port.
serve() {
  local serve_log=$1
  shift
  port=$(free_port)
  setsid bash scripts/serve.sh "$@" --port "$port" >"$serve_log" 2>&1 </dev/null &
  serve_pids+=($!)
}
# wait_served PORT LOG: waits until PORT answers while the serve.sh started last, which logs to
# LOG, runs. One at a time, since each builds first in the same build tree.
wait_served() {
  local pid=${serve_pids[-1]}
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  cat "$2"
  echo "browser layer: scripts/serve.sh did not serve on port $1"
  return 1
}

serve "$scratch/demo.log"
demo_port=$port
wait_served "$demo_port" "$scratch/demo.log" || exit 1
site=$scratch/mysite
if ! node tests/browser/readme_site.mjs README.md "$site" "$root" >"$log" 2>&1; then
  cat "$log"
  echo "browser layer: the README's site cannot be written out"
  exit 1
fi
serve "$scratch/site.log" --site "$site"
site_port=$port
wait_served "$site_port" "$scratch/site.log" || exit 1

# The demo exported, less the page that answers its forms; and the README's site, as its step 3
# exports it.
if ! (cd examples/site && "$root/build/quillmere-export" --links --skip echo "$scratch/demo-pages") >"$log" 2>&1; then
  cat "$log"
  echo "browser layer: quillmere-export --links failed on the demo site"
  exit 1
fi
if ! (cd "$site" && "$root/build/quillmere-export" --links --skip thanks "$scratch/pages") >"$log" 2>&1; then
  cat "$log"
  echo "browser layer: quillmere-export --links failed on the README's site"
  exit 1
fi
sed 's/^/  /' "$log"
if grep -q ': warning: ' "$log"; then
  echo "browser layer: the README's site has scripts that write to standard error"
  exit 1
fi

# The README's site traced, once the tracer is built: a GET of the greeting and the form's POST,
# each page byte for byte the body the program serves for the same request, kept for the browser.
traced=
if [ -x build/quillmere-trace ]; then
  traced=$scratch/traced
  mkdir "$traced"
  body_of() { sed '1,/^$/d'; }
  trace_failed() {
    cat "$scratch/trace.txt"
    echo "browser layer: quillmere-trace $1"
    exit 1
  }
  (cd "$site" && "$root/build/quillmere-trace" --param who=Ada -o "$traced/hello.html" hello) \
    2>"$scratch/trace.txt" || trace_failed "failed on the README's greeting"
  grep -q 'hello.html' "$scratch/trace.txt" || trace_failed "did not name the greeting's template"
  scripts/request.sh --site "$site" 'hello&who=Ada' | body_of | cmp -s - "$traced/hello.html" ||
    trace_failed "wrote another page than the program serves for hello&who=Ada"
  form='thanks&name=Ada&message=Hi+there'
  (cd "$site" && "$root/build/quillmere-trace" --post --param name=Ada --param message=Hi+there \
    -o "$traced/thanks.html" thanks) 2>"$scratch/trace.txt" ||
    trace_failed "failed on the README's contact form"
  (cd "$site" && printf '%s' "$form" | env -i PATH=/usr/bin:/bin REQUEST_METHOD=POST \
    CONTENT_LENGTH=${#form} "$root/build/quillmere") | body_of | cmp -s - "$traced/thanks.html" ||
    trace_failed "wrote another page than the program serves for the POST $form"
  echo "  quillmere-trace: the greeting and the contact form's answer, as served"
else
  echo "browser layer: quillmere-trace is not built here, so the README's site is not traced"
fi

out=$root/out/browser
mkdir -p "$out"
echo "chromium: $("$chromium" --version 2>/dev/null | tail -1); demo site at" \
  "http://127.0.0.1:$demo_port/, the README's site at http://127.0.0.1:$site_port/"
BASE_URL=http://127.0.0.1:$demo_port/ SITE_URL=http://127.0.0.1:$site_port/ \
  DEMO_EXPORT_DIR=$scratch/demo-pages EXPORT_DIR=$scratch/pages TRACED_DIR=$traced OUT_DIR=$out \
  CHROMIUM=$chromium \
  timeout -k 10 170 node --test tests/browser/demo.test.mjs tests/browser/own_site.test.mjs
status=$?
[ $status -eq 0 ] && echo "screenshots: $(cd "$out" && ls ./*.png | tr '\n' ' ')(in $out)"
exit $status
