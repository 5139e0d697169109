#!/usr/bin/env bash
# Load test: the demo site (examples/site) through lighttpd on 127.0.0.1, with the shipped
# deploy/lighttpd.conf, under wrk at concurrency 64. Each connection sends a GET page, a POST form
# and a page with a Perl region in turn; every response must be 200 with exactly the page fetched
# beforehand (tests/load/pages.lua). At the end no quillmere or script process may be left, no
# zombie, and no file beyond the server's own in its directory, the site, or the private temporary
# directory that the server, the program and the scripts are given as TMPDIR (what other programs
# on the machine make in /tmp meanwhile is none of the test's business).
# Usage: tests/load/run.sh [SECONDS]   (default 60; the test layer runs 10)
# Needs root for apt-get (lighttpd, wrk, perl, curl) unless they are installed.
set -uo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)

"$root/scripts/install-deps.sh" lighttpd wrk perl curl >/dev/null || {
  echo "load: lighttpd, wrk, perl and curl are needed (apt-get install lighttpd wrk perl curl)"
  exit 77
}

# The program: a Release build of its own, unless QUILLMERE_LOAD_BINARY names one.
binary=${QUILLMERE_LOAD_BINARY:-}
if [ -z "$binary" ]; then
  cmake --preset load -S "$root" >/dev/null && cmake --build "$root/build-load" --target quillmere \
    >/dev/null || { echo "load: build failed"; exit 1; }
  binary=$root/build-load/quillmere
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-load.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$run"
}
trap cleanup EXIT

escape() { printf '%s' "$1" | sed 's/[\\&|]/\\&/g'; }

# A copy of the demo site with this program as its quillmere.cgi, and the source tree's Perl module
# named by its absolute path: the relative one leads out of the copy.
cp -r "$root/examples/site" "$run/site"
rm -f "$run/site/quillmere.cgi"
cp "$binary" "$run/site/quillmere.cgi"
sed -i "s|^PERL5LIB .*|PERL5LIB \"$(escape "$root/perl")\"|" "$run/site/quillmere.cfg"
mkdir "$run/docroot" "$run/expected" "$run/tmp"
chmod 1777 "$run/tmp"

# A free port on 127.0.0.1: one that nothing answers on.
port=
for _ in $(seq 1 200); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "load: no free port found"; exit 1; }

sed -e "s|@SITE@|$(escape "$run/site")|g" -e "s|@DOCROOT@|$(escape "$run/docroot")|g" \
  -e "s|@RUN@|$(escape "$run")|g" -e "s|@PORT@|$port|g" \
  "$root/deploy/lighttpd.conf" >"$run/lighttpd.conf"
# lighttpd hands a CGI none of its own environment; mod_setenv gives the program and its scripts
# the private TMPDIR.
printf '\nserver.modules += ( "mod_setenv" )\nsetenv.add-environment = ( "TMPDIR" => "%s" )\n' \
  "$run/tmp" >>"$run/lighttpd.conf"
TMPDIR=$run/tmp lighttpd -D -f "$run/lighttpd.conf" &
server_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "load: lighttpd did not start"
    cat "$run/lighttpd-error.log"
    exit 1
  fi
  sleep 0.1
done
base=http://127.0.0.1:$port

# The expected pages, fetched once each: the same requests as pages.lua sends, with no header that
# wrk does not send either (the Perl page shows the request's headers).
fetch() { curl -sf -H 'User-Agent:' -H 'Accept:' "$@"; }
fetch -o "$run/expected/home" "$base/?home" &&
  fetch -o "$run/expected/form" -H 'Content-Type: application/x-www-form-urlencoded' \
    --data-binary 'echo=&who=Ada+Lovelace&note=%3Cb%3Ehi%3C%2Fb%3E+%26+more' "$base/" &&
  fetch -o "$run/expected/perl" "$base/?perl&color=sea+green&note=%3Cb%3Ebold%3C%2Fb%3E" ||
  { echo "load: the pages cannot be fetched"; exit 1; }
grep -q 'Ada+Lovelace' "$run/expected/form" && grep -q 'sea green' "$run/expected/perl" ||
  { echo "load: the fetched pages do not show the request's fields"; exit 1; }
echo "load: $seconds s, 64 connections, 4 threads, against $base (lighttpd, deploy/lighttpd.conf)"

export QUILLMERE_LOAD_EXPECTED="$run/expected/home:$run/expected/form:$run/expected/perl"
export QUILLMERE_LOAD_VERDICT="$run/verdict"
timeout $((seconds + 60)) wrk -t4 -c64 -d"${seconds}s" --timeout 10s \
  -s "$root/tests/load/pages.lua" "$base/" | grep '^load:'
verdict=$(cat "$run/verdict" 2>/dev/null || echo "no verdict")

# Once the load is over: no program or script still running, and no zombie child of the server.
sleep 1
leftover=$(ps -eo pid=,ppid=,stat=,args= | awk -v server="$server_pid" -v site="$run/site" \
  '($2 == server) || index($0, site "/quillmere.cgi") || ($3 ~ /^Z/ && $2 == server)')
kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=
stray=$(ps -eo args= | grep -F "$run/site/quillmere.cgi" | grep -v grep)

status=0
if [ "$verdict" != ok ]; then echo "load: FAILED: failed or wrong responses"; status=1; fi
if [ -n "$leftover$stray" ]; then
  echo "load: FAILED: processes left behind:"; echo "$leftover$stray"; status=1
else
  echo "load: no quillmere, script or zombie process left"
fi
# The server's own files only: configuration, logs, pid file, the site copy and the pages. The
# scripts' error log, which the server opens at start, stays empty.
extra=$(cd "$run" && find . -mindepth 1 -maxdepth 1 | sort | grep -v -x -e ./lighttpd.conf \
  -e ./lighttpd-error.log -e ./lighttpd-script-errors.log -e ./lighttpd.pid -e ./site \
  -e ./docroot -e ./expected -e ./verdict -e ./verdict.wrong -e ./tmp)
if [ -s "$run/lighttpd-script-errors.log" ]; then
  echo "load: FAILED: scripts wrote errors:"; head -5 "$run/lighttpd-script-errors.log"; status=1
fi
site_extra=$(diff <(cd "$root/examples/site" && find . | sort) <(cd "$run/site" && find . | sort))
tmp_extra=$(cd "$run/tmp" && find . -mindepth 1 | sort)
if [ -n "$extra$site_extra$tmp_extra" ]; then
  echo "load: FAILED: files left behind:"; echo "$extra$site_extra$tmp_extra"; status=1
else
  echo "load: no temporary file left in the site, the server's directory or the private TMPDIR"
fi
exit $status
