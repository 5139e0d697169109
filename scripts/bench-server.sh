#!/usr/bin/env bash
# Server benchmark: lighttpd on 127.0.0.1 serves the typical page three ways, each loaded by wrk
# at concurrency 16 for a bounded time: through Quillmere as a CGI, through the floor program
# (bench/floor/floor.c, which writes the header and copies the finished page) as a CGI, and as a
# static file. Prints requests per second and the ratios. Everything it starts it stops.
# Usage: scripts/bench-server.sh [--quick]   (--quick: 3 seconds per load instead of 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=10
[ "${1:-}" = --quick ] && seconds=3

"$root/scripts/install-deps.sh" lighttpd wrk
build="$root/build-bench"
cmake --preset bench -S "$root" >/dev/null
cmake --build "$build" --target quillmere >/dev/null

work=$(mktemp -d /tmp/quillmere-bench-server.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
perl "$root/bench/make_site.pl" "$site" 1
ln -s "$build/quillmere" "$site/quillmere.cgi"
cc -O2 -o "$site/floor.cgi" "$root/bench/floor/floor.c"
(cd "$site" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING=typical "$build/quillmere") |
  tail -c +26 >"$site/static.html"
cp "$site/static.html" "$site/page.html"

# A free port: the system picks one for a socket that is closed at once.
port=$(perl -MIO::Socket::INET -e \
  'print IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1)->sockport')
mkdir "$work/run"
sed -e "s|@SITE@|$site|g" -e "s|@RUN@|$work/run|g" -e "s|@PORT@|$port|g" \
  "$root/bench/lighttpd.conf" >"$work/lighttpd.conf"
lighttpd -D -f "$work/lighttpd.conf" &
server_pid=$!

# Waits for the server, then checks that all three give the same page.
fetch() {  # path -> body
  perl -MHTTP::Tiny -e 'my $r = HTTP::Tiny->new(timeout => 5)->get($ARGV[0]);
    exit 1 unless $r->{success}; binmode(STDOUT); print $r->{content}' "http://127.0.0.1:$port$1"
}
for _ in $(seq 50); do
  fetch /static.html >/dev/null 2>&1 && break
  sleep 0.1
done
for path in "/quillmere.cgi?typical" /floor.cgi /static.html; do
  if ! fetch "$path" | cmp -s - "$site/static.html"; then
    echo "lighttpd did not serve the typical page at $path" >&2
    cat "$work/run/lighttpd-error.log" >&2 || true
    exit 1
  fi
done

echo "cores: $(nproc); wrk: 4 threads, 16 connections, $seconds s per load, port $port"
declare -A rate
for target in "quillmere=/quillmere.cgi?typical" "floor=/floor.cgi" "static=/static.html"; do
  name=${target%%=*}
  path=${target#*=}
  out=$(wrk -t4 -c16 -d"${seconds}s" "http://127.0.0.1:$port$path")
  rate[$name]=$(echo "$out" | sed -n 's/^Requests\/sec: *//p')
  errors=$(echo "$out" | sed -n 's/^ *Non-2xx or 3xx responses: *//p')
  printf "%-10s %12s requests/s%s\n" "$name" "${rate[$name]}" "${errors:+  ($errors non-2xx)}"
done
perl -e 'my ($q, $f, $s) = @ARGV;
  printf("quillmere / floor:  %.1f %%  (goal: at least 90 %%: %s)\n", 100 * $q / $f,
    $q >= 0.9 * $f ? "met" : "NOT MET");
  printf("quillmere / static: %.1f %%\nfloor / static:     %.1f %%\n", 100 * $q / $s, 100 * $f / $s);
' "${rate[quillmere]}" "${rate[floor]}" "${rate[static]}"
