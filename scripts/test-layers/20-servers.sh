#!/usr/bin/env bash
# Layer: the program under real web servers. Serves a test site through lighttpd, Apache httpd
# (mod_cgid) and nginx + fcgiwrap, each on a free port on 127.0.0.1 from the configuration that
# deploy/ ships, runs one table of request cases through each and through the program alone, and
# compares status, content type and body bytes (tests/servers/run_servers.py). Then checks the
# README's main command, scripts/serve.sh, on the demo site and, with --site, on a site of its own
# (tests/servers/check_serve.py).
# Usage: bash scripts/test-layers/20-servers.sh REPO_ROOT
# Exit status: 0 passed, 77 skipped (no server could be installed), anything else failed. A server
# that cannot be installed is named and left out; the others still run.
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$root"

if ! command -v python3 >/dev/null; then
  echo "servers layer skipped: python3 is not installed (the layer's HTTP client needs it)"
  exit 77
fi

# One apt-get run for everything on a fresh machine; server by server when that fails.
declare -A packages=([lighttpd]="lighttpd" [apache2]="apache2" [nginx]="nginx fcgiwrap")
order=(lighttpd apache2 nginx)
servers=() skipped=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! scripts/install-deps.sh lighttpd apache2 nginx fcgiwrap >"$log" 2>&1; then
  for server in "${order[@]}"; do
    # shellcheck disable=SC2086
    scripts/install-deps.sh ${packages[$server]} >>"$log" 2>&1 || true
  done
fi
for server in "${order[@]}"; do
  missing=()
  for package in ${packages[$server]}; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    servers+=("$server")
  else
    skipped+=("$server (cannot install ${missing[*]})")
  fi
done
if [ ${#servers[@]} -eq 0 ]; then
  echo "servers layer skipped: no web server could be installed (${skipped[*]})"
  sed 's/^/  /' "$log" | tail -5
  exit 77
fi

if ! scripts/build.sh >"$log" 2>&1; then
  cat "$log"
  echo "servers layer: the build failed"
  exit 1
fi

status=0
timeout -k 10 170 python3 tests/servers/run_servers.py "$root" "$root/build/quillmere" cgi \
  "${servers[@]}" || status=1
if [[ " ${servers[*]} " == *" lighttpd "* ]]; then
  timeout -k 10 120 python3 tests/servers/check_serve.py "$root" || status=1
else
  skipped+=("scripts/serve.sh (it needs lighttpd)")
fi
for item in "${skipped[@]}"; do
  echo "servers layer: skipped $item"
done
exit $status
