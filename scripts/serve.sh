#!/usr/bin/env bash
# Builds the program and serves the demo site (examples/site) through lighttpd at
# http://127.0.0.1:8080/, in the foreground, until Ctrl-C.
# Usage: scripts/serve.sh [--port N]   (or QUILLMERE_PORT=N scripts/serve.sh)
# Installs lighttpd and perl with apt-get when they are missing and it runs as root; otherwise it
# says which packages to install. The site is served from the work tree: edit a template and reload.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${QUILLMERE_PORT:-8080}

usage() {
  echo "Usage: scripts/serve.sh [--port N]   (or QUILLMERE_PORT=N scripts/serve.sh)" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h | --help) usage ;;
    *) echo "serve.sh: unknown argument: $1" >&2; usage ;;
  esac
done
if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "serve.sh: the port must be a number from 1 to 65535, not '$port'" >&2
  exit 2
fi

# True when something on this machine already accepts connections on the port.
port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}
say_taken() {
  echo "serve.sh: port $port on 127.0.0.1 is taken (is scripts/serve.sh already running?)." >&2
  echo "Stop that server, or pick another port: scripts/serve.sh --port $((port + 1))" >&2
  exit 1
}
port_taken && say_taken

"$root/scripts/install-deps.sh" lighttpd perl
"$root/scripts/build.sh"

site=$root/examples/site
run=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-serve.XXXXXX")
mkdir "$run/docroot"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT
trap 'echo; echo "Stopped."; exit 0' INT
trap 'exit 143' TERM HUP

# The shipped configuration, with its marks filled in for this work tree.
escape() { printf '%s' "$1" | sed 's/[\\&|]/\\&/g'; }
sed -e "s|@SITE@|$(escape "$site")|g" -e "s|@DOCROOT@|$(escape "$run/docroot")|g" \
  -e "s|@RUN@|$(escape "$run")|g" -e "s|@PORT@|$port|g" \
  "$root/deploy/lighttpd.conf" >"$run/lighttpd.conf"

port_taken && say_taken
lighttpd -D -f "$run/lighttpd.conf" &
server_pid=$!

# Wait until lighttpd answers, or report why it stopped.
for _ in $(seq 1 100); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    if grep -qi 'address already in use' "$run/lighttpd-error.log" 2>/dev/null; then
      say_taken
    fi
    echo "serve.sh: lighttpd did not start:" >&2
    cat "$run/lighttpd-error.log" >&2 2>/dev/null || true
    exit 1
  fi
  port_taken && break
  sleep 0.1
done

base=http://127.0.0.1:$port
cat <<EOF

Quillmere demo site at $base/
(lighttpd, serving $site; Ctrl-C stops it)
What Perl regions write to standard error: $run/lighttpd-script-errors.log

Pages to try:
  $base/                  home: the shared header and footer, by INCLUDE
  $base/?variables        values from quillmere.cfg with DISPLAY
  $base/?add              ADD
  $base/?passes           a value holding a further directive: two passes
  $base/?perl             a Perl region: the request's variables, escaped
  $base/?forms            a GET form and a POST form, shown back
  $base/?nowhere          an entry point the alias file does not list: 404

  curl -i '$base/?echo=&who=a+b%26c'
EOF

wait "$server_pid" || true
server_pid=
