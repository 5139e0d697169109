#!/usr/bin/env bash
# Server benchmark: lighttpd on 127.0.0.1 serves the typical page three ways, each loaded by wrk
# at concurrency 16 for a bounded time: through Quillmere as a CGI, through the floor program
# (bench/floor/floor.c, which writes the header and copies the finished page) as a CGI, and as a
# static file. Then one nginx configuration (bench/nginx.conf, worker_processes auto) serves it
# through quillmere-fcgi in its two modes (requests in the workers' own processes, the default, and
# --isolate), through fcgiwrap running the CGI, as the same page in PHP through php-fpm (when
# Debian's php-fpm can be installed), as nginx's own server-side includes of the same page, and as
# a static file, each behind nginx with one worker per core, loaded by wrk at concurrency 32. Prints
# requests per second, the cores that nginx, what stands behind it and wrk used meanwhile (what
# caps a row: nginx's workers, the processes behind it, or the machine), and the ratios against
# the goals. Everything it starts it stops.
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
started=()
cleanup() {
  for pid in $server_pid "${started[@]}"; do
    # fcgiwrap's children do not end with it: each process's children are stopped first.
    kill $(ps -o pid= --ppid "$pid") 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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

# ---- nginx in front of each way of serving, with one worker per core behind it
"$root/scripts/install-deps.sh" nginx fcgiwrap >/dev/null
php_fpm=
if "$root/scripts/install-deps.sh" php-fpm >/dev/null 2>&1; then
  php_fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | head -1)
fi
cmake --build "$build" --target quillmere-fcgi >/dev/null
kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
server_pid=
workers=$(nproc)
run=$work/nginx-run
mkdir -p "$run"
"$build/quillmere-fcgi" --site "$site" --listen "unix:$run/fcgi.sock" \
  --workers "$workers" 2>>"$run/fcgi.log" &
started+=($!)
declare -A behind  # the process that stands behind nginx for each row
behind[responder]=$!
"$build/quillmere-fcgi" --isolate --site "$site" --listen "unix:$run/fcgi-isolate.sock" \
  --workers "$workers" 2>>"$run/fcgi.log" &
started+=($!)
behind[isolate]=$!
fcgiwrap -c "$workers" -s "unix:$run/fcgiwrap.sock" 2>>"$run/fcgiwrap.log" &
started+=($!)
behind[fcgiwrap]=$!
if [ -n "$php_fpm" ]; then
  cat >"$run/php-fpm.conf" <<PHP
[global]
pid = $run/php-fpm.pid
error_log = $run/php-fpm.log
[bench]
listen = $run/php.sock
pm = static
pm.max_children = $workers
PHP
  [ "$(id -u)" = 0 ] && printf 'user = root\ngroup = root\n' >>"$run/php-fpm.conf"
  "$php_fpm" -F -R -y "$run/php-fpm.conf" 2>>"$run/php-fpm.log" &
  started+=($!)
  behind[php-fpm]=$!
fi
nginx_port=$(perl -MIO::Socket::INET -e \
  'print IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1)->sockport')
sed -e "s|@SITE@|$site|g" -e "s|@RUN@|$run|g" -e "s|@PORT@|$nginx_port|g" \
  -e "s|@FCGI@|$run/fcgi.sock|g" -e "s|@FCGIISOLATE@|$run/fcgi-isolate.sock|g" \
  -e "s|@FCGIWRAP@|$run/fcgiwrap.sock|g" -e "s|@PHP@|$run/php.sock|g" \
  "$root/bench/nginx.conf" >"$run/nginx.conf"
# Started as root, nginx's workers reach the root-owned sockets as root.
[ "$(id -u)" = 0 ] && sed -i '1i user root root;' "$run/nginx.conf"
nginx -p "$run" -c "$run/nginx.conf" -e "$run/nginx-error.log" -g "daemon off;" &
started+=($!)
nginx_pid=$!
port=$nginx_port
targets=("responder=/fcgi?typical" "isolate=/fcgi-isolate?typical" "fcgiwrap=/fcgiwrap?typical"
  "ssi=/peers/typical.shtml" "static=/static.html")
[ -n "$php_fpm" ] && targets+=("php-fpm=/php")
for _ in $(seq 100); do
  fetch /static.html >/dev/null 2>&1 && fetch "/fcgi?typical" >/dev/null 2>&1 &&
    fetch "/fcgi-isolate?typical" >/dev/null 2>&1 && break
  sleep 0.1
done

# The CPU time, in clock ticks, that the processes named and all their descendants have used,
# those already reaped included; with "all", every process's and the machine's idle time.
cpu_ticks() {
  perl -e '
    my %parent; my %ticks;
    for my $stat (glob "/proc/[0-9]*/stat") {
      open(my $f, "<", $stat) or next; my $line = <$f>; close $f; defined $line or next;
      $line =~ /^(\d+) \(.*\) \S+ (\d+) (.*)$/s or next;
      my @f = split / /, $3;  # from the process group (field 5) on: utime (14) is the 10th
      $parent{$1} = $2; $ticks{$1} = $f[9] + $f[10] + $f[11] + $f[12];
    }
    my %wanted = map { $_ => 1 } @ARGV; my $sum = 0;
    for my $pid (keys %ticks) {
      for (my $p = $pid; $p; $p = $parent{$p} // 0) { if ($wanted{$p}) { $sum += $ticks{$pid}; last } }
    }
    print $sum;' "$@"
}
idle_ticks() { awk '/^cpu / { print $5 + $6 }' /proc/stat; }
ticks_per_second=$(getconf CLK_TCK)
cores() {  # ticks -> cores busy on average over one load
  awk -v t="$1" -v h="$ticks_per_second" -v s="$seconds" 'BEGIN { printf "%4.1f", t / h / s }'
}
for target in "${targets[@]}"; do
  if ! fetch "${target#*=}" | cmp -s - "$site/static.html"; then
    echo "nginx did not serve the typical page at ${target#*=}" >&2
    cat "$run"/*.log >&2 || true
    exit 1
  fi
done
echo
echo "nginx (worker_processes auto), $workers workers behind it; wrk: 4 threads, 32 connections"
echo "(cores used meanwhile, of $(nproc): by nginx, by what stands behind it, by wrk; and idle)"
for target in "${targets[@]}"; do
  name=${target%%=*}
  backend=${behind[$name]:-}
  out_file=$work/wrk.out
  idle_before=$(idle_ticks)
  nginx_before=$(cpu_ticks "$nginx_pid")
  behind_before=$([ -n "$backend" ] && cpu_ticks "$backend" || echo 0)
  wrk_seconds=$( { TIMEFORMAT='%U %S'
    time wrk -t4 -c32 -d"${seconds}s" "http://127.0.0.1:$nginx_port${target#*=}" >"$out_file"
  } 2>&1)
  wrk_ticks=$(awk -v u="${wrk_seconds% *}" -v s="${wrk_seconds#* }" -v h="$ticks_per_second" \
    'BEGIN { print (u + s) * h }')
  nginx_used=$(($(cpu_ticks "$nginx_pid") - nginx_before))
  behind_used=$([ -n "$backend" ] && echo $(($(cpu_ticks "$backend") - behind_before)) || echo 0)
  idle=$(($(idle_ticks) - idle_before))
  out=$(cat "$out_file")
  rate[nginx-$name]=$(echo "$out" | sed -n 's/^Requests\/sec: *//p')
  errors=$(echo "$out" | sed -n 's/^ *Non-2xx or 3xx responses: *//p')
  printf "%-10s %12s requests/s   cores: nginx %s, behind %s, wrk %s, idle %s%s\n" \
    "$name" "${rate[nginx-$name]}" "$(cores "$nginx_used")" "$(cores "$behind_used")" \
    "$(cores "$wrk_ticks")" "$(cores "$idle")" "${errors:+  ($errors non-2xx)}"
done
perl -e 'my ($r, $i, $w, $s, $c, $p) = @ARGV;
  sub goal { my ($met) = @_; $met ? "met" : "NOT MET" }
  printf("in-process / php-fpm:          %.2f x  (goal: at least 1 x: %s)\n", $r / $p,
    goal($r >= $p)) if $p;
  printf("in-process / fcgiwrap:         %.2f x  (goal: at least 3 x: %s)\n", $r / $w,
    goal($r >= 3 * $w));
  printf("in-process / nginx includes:   %.3f   (the mark: a third: %s)\n", $r / $s,
    goal(3 * $r >= $s));
  printf("--isolate / lighttpd + CGI:    %.2f x  (goal: at least 5 x: %s)\n", $i / $c,
    goal($i >= 5 * $c));
  printf("--isolate / fcgiwrap:          %.2f x\n", $i / $w);
  printf("in-process / --isolate:        %.2f x\n", $r / $i);
' "${rate[nginx-responder]}" "${rate[nginx-isolate]}" "${rate[nginx-fcgiwrap]}" \
  "${rate[nginx-ssi]}" "${rate[quillmere]}" "${rate[nginx-php-fpm]:-}"
