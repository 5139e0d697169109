#!/usr/bin/env bash
# Builds the program and the site tools and serves a site through lighttpd at
# http://127.0.0.1:8080/, in the foreground, until Ctrl-C: the demo site (examples/site), or the
# site directory that --site names, with the shipped configuration (deploy/lighttpd.conf).
# Usage: scripts/serve.sh [--site DIR [--docroot DIR]] [--port N]   (or QUILLMERE_PORT=N)
# The document root, for static files, is --docroot, else SITE-static beside the site directory
# when there is one, else an empty directory. A site without quillmere.cgi gets a link to the
# built program for as long as it is served. Installs lighttpd and perl with apt-get when they are
# missing and it runs as root; otherwise it says which packages to install. The site is served as
# it stands: edit a template and reload.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${QUILLMERE_PORT:-8080}
site=
docroot=

usage() {
  echo "Usage: scripts/serve.sh [--site DIR [--docroot DIR]] [--port N]   (or QUILLMERE_PORT=N)" >&2
  exit 2
}
fail() {
  echo "serve.sh: $1" >&2
  exit "${2:-2}"
}
while [ $# -gt 0 ]; do
  case $1 in
    --port | --site | --docroot)
      [ $# -ge 2 ] || usage
      case $1 in --port) port=$2 ;; --site) site=$2 ;; --docroot) docroot=$2 ;; esac
      shift 2
      ;;
    --port=*) port=${1#--port=}; shift ;;
    --site=*) site=${1#--site=}; shift ;;
    --docroot=*) docroot=${1#--docroot=}; shift ;;
    -h | --help) usage ;;
    *) echo "serve.sh: unknown argument: $1" >&2; usage ;;
  esac
done
if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  fail "the port must be a number from 1 to 65535, not '$port'"
fi

demo=
if [ -z "$site" ]; then
  [ -z "$docroot" ] || fail "--docroot goes with --site"
  site=$root/examples/site
  demo=1
fi
[ -d "$site" ] || fail "no site directory $site"
site=$(cd "$site" && pwd)
if [ ! -e "$site/quillmere.cfg" ] && [ ! -e "$site/quillmere.usr" ]; then
  fail "neither quillmere.cfg nor quillmere.usr is in $site: --site names a site's directory"
fi
if [ -n "$docroot" ]; then
  [ -d "$docroot" ] || fail "no document root directory $docroot"
  docroot=$(cd "$docroot" && pwd)
elif [ -z "$demo" ] && [ -d "$site-static" ]; then
  docroot=$site-static
fi
if [ -n "$docroot" ]; then
  case $site/ in
    "$docroot"/*) fail "the site $site lies inside the document root $docroot: its files would be served as they are" ;;
  esac
fi

# The program the site runs: its quillmere.cgi, or a link to the built program made for this run.
program=$root/build/quillmere
cgi=$site/quillmere.cgi
linked=
if [ -L "$cgi" ] && [ ! -e "$cgi" ]; then
  fail "$cgi is a link that leads nowhere ($(readlink "$cgi")); remove it, and serve.sh links the built program there while it serves" 1
elif [ ! -e "$cgi" ]; then
  linked=1
elif [ "$(readlink -f "$cgi")" != "$(readlink -f "$program")" ]; then
  echo "serve.sh: $cgi is $(readlink -f "$cgi"), not this work tree's build/quillmere: that program serves the site" >&2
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
"$root/scripts/build.sh" --programs

run=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-serve.XXXXXX")
[ -n "$docroot" ] || { docroot=$run/docroot; mkdir "$docroot"; }
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # The link this run made, if it is still the one it made.
  if [ -n "$linked" ] && [ -L "$cgi" ] && [ "$(readlink "$cgi")" = "$program" ]; then
    rm -f "$cgi"
  fi
  rm -rf "$run"
}
trap cleanup EXIT
trap 'echo; echo "Stopped."; exit 0' INT
trap 'exit 143' TERM HUP

if [ -n "$linked" ] && ! ln -s "$program" "$cgi" 2>/dev/null; then
  linked=
  fail "cannot link the program into $site; make the link yourself: ln -s $program $cgi" 1
fi

# The shipped configuration, with its marks filled in for this site.
escape() { printf '%s' "$1" | sed 's/[\\&|]/\\&/g'; }
sed -e "s|@SITE@|$(escape "$site")|g" -e "s|@DOCROOT@|$(escape "$docroot")|g" \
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
if [ -n "$demo" ]; then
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
else
  cat <<EOF

Quillmere site at $base/
(lighttpd, serving $site; Ctrl-C stops it)
Static files from: $docroot
What Perl regions write to standard error: $run/lighttpd-script-errors.log
$([ -z "$linked" ] || echo "While it serves, $cgi links to $program")

  $base/?ENTRY   the entry point ENTRY of the alias file ($base/ asks for home)
  scripts/request.sh --site $site 'ENTRY&NAME=VALUE'   one request, without the server
EOF
fi

wait "$server_pid" || true
server_pid=
