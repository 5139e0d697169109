#!/usr/bin/env bash
# Load test: the demo site (examples/site) on 127.0.0.1 under wrk at concurrency 64, served two
# ways one after the other: lighttpd running the program as a CGI (deploy/lighttpd.conf), and nginx
# in front of the FastCGI responder, quillmere-fcgi, serving in its workers' own processes
# (deploy/nginx-fcgi.conf). Each connection sends a GET page, a POST form and a page with a Perl
# region in turn; every response must be 200 with exactly the page fetched beforehand through the
# same server (tests/load/pages.lua). At the end no program or script process may be left, no
# zombie (for the responder: none but its workers, and no child of theirs), and no file beyond the
# servers' own in their directory, the site, or the private temporary directory that the servers,
# the program and the scripts are given as TMPDIR (what other programs on the machine make in /tmp
# meanwhile is none of the test's business).
# Usage: tests/load/run.sh [SECONDS]   (each way of serving; default 60; the test layer runs 10)
# Needs root for apt-get (lighttpd, nginx, wrk, perl, curl) unless they are installed.
set -uo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)

"$root/scripts/install-deps.sh" lighttpd nginx wrk perl curl >/dev/null || {
  echo "load: lighttpd, nginx, wrk, perl and curl are needed (apt-get install lighttpd nginx wrk" \
    "perl curl)"
  exit 77
}

# The programs: a Release build of their own, unless QUILLMERE_LOAD_BINARY (and
# QUILLMERE_LOAD_RESPONDER) name them.
binary=${QUILLMERE_LOAD_BINARY:-}
responder=${QUILLMERE_LOAD_RESPONDER:-}
if [ -z "$binary" ] || [ -z "$responder" ]; then
  cmake --preset load -S "$root" >/dev/null &&
    cmake --build "$root/build-load" --target quillmere quillmere-fcgi >/dev/null ||
    { echo "load: build failed"; exit 1; }
  binary=${binary:-$root/build-load/quillmere}
  responder=${responder:-$root/build-load/quillmere-fcgi}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-load.XXXXXX")
server_pids=()
running() { case $(ps -o stat= -p "$1" 2>/dev/null) in "" | Z*) return 1 ;; esac; }
# Stops every server started with SIGTERM; one still running 30 s later is killed, and the stop
# fails.
stop_servers() {
  local stopped=0
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null
    for _ in $(seq 300); do
      running "$pid" || break
      sleep 0.1
    done
    if running "$pid"; then
      echo "load: FAILED: process $pid did not stop on SIGTERM: $(ps -o args= -p "$pid")"
      kill -9 "$pid" 2>/dev/null
      stopped=1
    fi
    wait "$pid" 2>/dev/null
  done
  server_pids=()
  return $stopped
}
trap 'stop_servers; rm -rf "$work"' EXIT

escape() { printf '%s' "$1" | sed 's/[\\&|]/\\&/g'; }

# A free port on 127.0.0.1: one that nothing answers on.
free_port() {
  local candidate
  for _ in $(seq 1 200); do
    candidate=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# Waits for the port to answer while every process started for it runs; the log on failure.
wait_for_port() {  # port log
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    for pid in "${server_pids[@]}"; do
      kill -0 "$pid" 2>/dev/null || { echo "load: a server did not start"; cat "$2"; return 1; }
    done
    sleep 0.1
  done
  echo "load: nothing answers on port $1"
  return 1
}

# Serves the demo site with `way` (lighttpd-cgi or nginx-fcgi), loads it, and checks it all.
load_through() {  # way
  local way=$1 run port status=0
  run=$work/$way
  mkdir "$run"
  # A copy of the demo site with this program as its quillmere.cgi, and the source tree's Perl
  # module named by its absolute path: the relative one leads out of the copy.
  cp -r "$root/examples/site" "$run/site"
  rm -f "$run/site/quillmere.cgi"
  cp "$binary" "$run/site/quillmere.cgi"
  sed -i "s|^PERL5LIB .*|PERL5LIB \"$(escape "$root/perl")\"|" "$run/site/quillmere.cfg"
  mkdir "$run/docroot" "$run/expected" "$run/tmp"
  chmod 1777 "$run/tmp"
  port=$(free_port) || { echo "load: no free port found"; return 1; }
  local server_log responder_pid=
  if [ "$way" = lighttpd-cgi ]; then
    server_log=$run/lighttpd-error.log
    sed -e "s|@SITE@|$(escape "$run/site")|g" -e "s|@DOCROOT@|$(escape "$run/docroot")|g" \
      -e "s|@RUN@|$(escape "$run")|g" -e "s|@PORT@|$port|g" \
      "$root/deploy/lighttpd.conf" >"$run/lighttpd.conf"
    # lighttpd hands a CGI none of its own environment; mod_setenv gives the program and its
    # scripts the private TMPDIR.
    printf '\nserver.modules += ( "mod_setenv" )\nsetenv.add-environment = ( "TMPDIR" => "%s" )\n' \
      "$run/tmp" >>"$run/lighttpd.conf"
    TMPDIR=$run/tmp lighttpd -D -f "$run/lighttpd.conf" &
    server_pids+=($!)
  else
    server_log=$run/nginx-error.log
    # The responder's own environment is where every request starts from: the private TMPDIR.
    TMPDIR=$run/tmp "$responder" --site "$run/site" --listen "unix:$run/fcgi.sock" \
      2>"$run/responder.log" &
    responder_pid=$!
    server_pids+=("$responder_pid")
    for _ in $(seq 1 100); do
      [ -S "$run/fcgi.sock" ] && break
      sleep 0.05
    done
    local user group
    user=$(id -un) group=$(id -gn)
    sed -e "s|@SITE@|$(escape "$run/site")|g" -e "s|@DOCROOT@|$(escape "$run/docroot")|g" \
      -e "s|@RUN@|$(escape "$run")|g" -e "s|@PORT@|$port|g" -e "s|@USER@|$user|g" \
      -e "s|@GROUP@|$group|g" -e "s|@FCGI@|$(escape "$run/fcgi.sock")|g" \
      "$root/deploy/nginx-fcgi.conf" >"$run/nginx.conf"
    nginx -p "$run" -c "$run/nginx.conf" -e "$server_log" -g "daemon off;" 2>>"$server_log" &
    server_pids+=($!)
  fi
  wait_for_port "$port" "$server_log" || return 1
  local base=http://127.0.0.1:$port

  # The expected pages, fetched once each: the same requests as pages.lua sends, with no header
  # that wrk does not send either (the Perl page shows the request's headers).
  fetch() { curl -sf -H 'User-Agent:' -H 'Accept:' "$@"; }
  fetch -o "$run/expected/home" "$base/?home" &&
    fetch -o "$run/expected/form" -H 'Content-Type: application/x-www-form-urlencoded' \
      --data-binary 'echo=&who=Ada+Lovelace&note=%3Cb%3Ehi%3C%2Fb%3E+%26+more' "$base/" &&
    fetch -o "$run/expected/perl" "$base/?perl&color=sea+green&note=%3Cb%3Ebold%3C%2Fb%3E" ||
    { echo "load: the pages cannot be fetched through $way"; return 1; }
  grep -q 'Ada+Lovelace' "$run/expected/form" && grep -q 'sea green' "$run/expected/perl" ||
    { echo "load: the pages fetched through $way do not show the request's fields"; return 1; }
  echo "load: $seconds s, 64 connections, 4 threads, against $base ($way)"

  QUILLMERE_LOAD_EXPECTED="$run/expected/home:$run/expected/form:$run/expected/perl" \
    QUILLMERE_LOAD_VERDICT="$run/verdict" \
    timeout $((seconds + 60)) wrk -t4 -c64 -d"${seconds}s" --timeout 10s \
    -s "$root/tests/load/pages.lua" "$base/" | grep '^load:'
  local verdict
  verdict=$(cat "$run/verdict" 2>/dev/null || echo "no verdict")

  # Once the load is over: no program or script still running, and no zombie. Under lighttpd: no
  # child of the server. Under nginx: the responder's children are its workers alone, and they
  # have none.
  sleep 1
  local leftover=
  if [ -z "$responder_pid" ]; then
    leftover=$(ps -eo pid=,ppid=,stat=,args= | awk -v server="${server_pids[0]}" \
      -v site="$run/site" '($2 == server) || index($0, site "/quillmere.cgi")')
  else
    local workers worker
    workers=$(pgrep -P "$responder_pid")
    [ "$(echo "$workers" | wc -w)" = "$(nproc)" ] ||
      leftover="the responder's children: $(ps -o pid=,stat=,args= --ppid "$responder_pid")"
    for worker in $workers; do
      leftover+=$(ps -o pid=,stat=,args= --ppid "$worker")
      ps -o stat= -p "$worker" | grep -q '^Z' && leftover+="worker $worker is a zombie"
    done
  fi
  stop_servers || status=1
  local stray
  stray=$(ps -eo args= | grep -F "$run/site/" | grep -v grep)

  if [ "$verdict" != ok ]; then echo "load: FAILED ($way): failed or wrong responses"; status=1; fi
  if [ -n "$leftover$stray" ]; then
    echo "load: FAILED ($way): processes left behind:"; echo "$leftover$stray"; status=1
  else
    echo "load: no quillmere, script or zombie process left ($way)"
  fi
  # The servers' own files only: configuration, logs, pid file, socket, the site copy and the
  # pages. The scripts' error log, which lighttpd opens at start, stays empty; so does what the
  # responder writes of its own (what nginx logs of the scripts' standard error is in its log).
  local extra
  extra=$(cd "$run" && find . -mindepth 1 -maxdepth 1 | sort | grep -v -x -e ./lighttpd.conf \
    -e ./lighttpd-error.log -e ./lighttpd-script-errors.log -e ./lighttpd.pid -e ./nginx.conf \
    -e ./nginx-error.log -e ./nginx.pid -e ./responder.log -e ./fcgi.sock -e ./client_body \
    -e ./proxy -e ./fastcgi -e ./uwsgi -e ./scgi -e ./site -e ./docroot -e ./expected \
    -e ./verdict -e ./verdict.wrong -e ./tmp)
  if [ -s "$run/lighttpd-script-errors.log" ]; then
    echo "load: FAILED ($way): scripts wrote errors:"; head -5 "$run/lighttpd-script-errors.log"
    status=1
  fi
  if [ -s "$run/responder.log" ] || grep -q 'stderr' "$run/nginx-error.log" 2>/dev/null; then
    echo "load: FAILED ($way): the responder or the scripts wrote errors:"
    head -5 "$run/responder.log" "$run/nginx-error.log"
    status=1
  fi
  local site_extra tmp_extra
  site_extra=$(diff <(cd "$root/examples/site" && find . | sort) <(cd "$run/site" && find . | sort))
  tmp_extra=$(cd "$run/tmp" && find . -mindepth 1 | sort)
  if [ -n "$extra$site_extra$tmp_extra" ]; then
    echo "load: FAILED ($way): files left behind:"; echo "$extra$site_extra$tmp_extra"; status=1
  else
    echo "load: no temporary file left in the site, the server's directory or the private TMPDIR" \
      "($way)"
  fi
  return $status
}

status=0
load_through lighttpd-cgi || status=1
load_through nginx-fcgi || status=1
exit $status
