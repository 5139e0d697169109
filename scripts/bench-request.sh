#!/usr/bin/env bash
# Whole-request benchmark: every request runs as a web server would run it (CGI environment, the
# site as working directory, output into a pipe), timed by hyperfine. Each group is one hyperfine
# run that holds its own reference (the floor, or cat), so that the ratios stay steady on a busy
# machine. Prints the median time per request and the ratios, then the goals met and missed.
#   floor        a minimal C program (bench/floor/floor.c) that writes the header and copies the page
#   plain        Quillmere, 10 KB page without directives
#   typical      Quillmere, 10 KB page: 20 insertions, 2 includes of 1 KB parts, 20 configured
#                variables
#   perl         the typical page with one Perl region, against the typical page and `perl -e 1`
#                started directly, in one run: each command's prepare step points the entry point
#                "current" at its page
#   php-cgi, tt  the same typical page through php-cgi and Template Toolkit, where installable
#   big10        10 MB page with 100,000 insertions, against cat copying the finished page
#   big1..big100 1, 10 and 100 MB pages of the same make-up, for the growth of time with size
#   flood        a POST of 200,000 parameters to a page with three Perl regions and to one without:
#                the program's own CPU time (not its scripts'), measured by bench/own_cpu/own_cpu.c
#   memory       the peak memory of the 10 and 100 MB requests: the resident set plus the bytes of the
#                temporary files held at the same moment (bench/peak_memory/peak_memory.c)
# Usage: scripts/bench-request.sh [--quick]   (--quick: fewer runs, no 100 MB page)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = --quick ] && quick=1

"$root/scripts/install-deps.sh" hyperfine
peers=1
"$root/scripts/install-deps.sh" php-cgi libtemplate-perl || peers=0

build="$root/build-bench"
cmake --preset bench -S "$root" >/dev/null
cmake --build "$build" --target quillmere >/dev/null
quillmere="$build/quillmere"

work=$(mktemp -d /tmp/quillmere-bench-request.XXXXXX)
trap 'rm -rf "$work"' EXIT
site="$work/site"
sizes="1 10 100"
[ $quick -eq 1 ] && sizes="1 10"
echo "Writing the benchmark site ($sizes MB big pages) ..."
perl "$root/bench/make_site.pl" "$site" $sizes
printf 'current pages/current.html\n' >>"$site/quillmere.usr"

# The floor as any small C program is built, and fully static as well.
cc -O2 -o "$work/floor" "$root/bench/floor/floor.c"
static_floor=0
if cc -O2 -static -o "$work/floor-static" "$root/bench/floor/floor.c" 2>/dev/null; then
  static_floor=1
fi

# Runs one request of the site; its environment is all the request has.
request() {  # query-string
  (cd "$site" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING="$1" "$quillmere")
}
# The finished pages, for the floor and cat to copy: the response without its header.
for page in typical big10; do
  request "$page" | tail -c +26 >"$site/finished-$page.html"
done
if [ "$(request typical | head -c 25)" != "$(printf 'content-type: text/html\n\n')" ] ||
  grep -q SPECIAL "$site/finished-typical.html"; then
  echo "the typical page did not come out as expected" >&2
  exit 1
fi

runs() {  # normal quick
  if [ $quick -eq 1 ]; then echo "$2"; else echo "$1"; fi
}

results="$work/results"
mkdir "$results"
# hyperfine_group NAME QUERY RUNS COMMAND... : one hyperfine run in the site with the CGI
# environment of QUERY; each command is named by the word before its "=".
# A command given as NAME=COMMAND@PAGE first points the entry point "current" at pages/PAGE.html
# before each of its runs (then every command of the group must name a page).
hyperfine_group() {
  local name=$1 query=$2 count=$3
  shift 3
  local args=()
  for named in "$@"; do
    local command=${named#*=}
    if [ "${command##*@}" != "$command" ]; then
      args+=(--prepare "ln -sf ${command##*@}.html $site/pages/current.html")
      command=${command%@*}
    fi
    args+=(--command-name "${named%%=*}" "$command")
  done
  echo "== $name (QUERY_STRING=$query, $count runs each)"
  (cd "$site" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING="$query" \
    REDIRECT_STATUS=200 SCRIPT_FILENAME="$site/peers/typical.php" \
    hyperfine -N --output=pipe --warmup 5 --runs "$count" --style basic \
    --export-json "$results/$name.json" "${args[@]}" >"$results/$name.log" 2>&1) || {
    cat "$results/$name.log"
    exit 1
  }
}

floors=("floor=$work/floor $site/pages/plain.html")
[ $static_floor -eq 1 ] && floors+=("floor-static=$work/floor-static $site/pages/plain.html")
hyperfine_group plain plain "$(runs 1000 200)" "${floors[@]}" "quillmere-plain=$quillmere"
hyperfine_group typical typical "$(runs 1000 200)" \
  "floor=$work/floor $site/finished-typical.html" "quillmere-typical=$quillmere"
hyperfine_group perl current "$(runs 200 40)" "floor=$work/floor $site/finished-typical.html@typical" \
  "quillmere-typical=$quillmere@typical" "perl-e-1=perl -e 1@typical" "quillmere-perl=$quillmere@perl"
if [ $peers -eq 1 ]; then
  hyperfine_group peers typical "$(runs 60 15)" "quillmere-typical=$quillmere" \
    "php-cgi=/usr/bin/php-cgi" "template-toolkit=$site/peers/typical-tt.cgi"
fi
hyperfine_group big big10 "$(runs 20 5)" "cat=cat $site/finished-big10.html" \
  "floor=$work/floor $site/finished-big10.html" "quillmere-big10=$quillmere"
# Each size needs its own QUERY_STRING, so each is its own run.
for size in $sizes; do
  hyperfine_group "growth$size" "big$size" "$(runs 10 3)" "quillmere-big$size=$quillmere"
done

# The program's own CPU time for a flood of parameters, with and without script regions: the
# median of several runs, in seconds.
cc -O2 -o "$work/own_cpu" "$root/bench/own_cpu/own_cpu.c"
flood="$work/flood"
mkdir -p "$flood"
printf 'SCRIPT_PERL perl\n' >"$flood/quillmere.cfg"
printf 'three three.html\nnone none.html\n' >"$flood/quillmere.usr"
region='<SCRIPT RUNON=SERVER><!--\nprint "x";\n--></SCRIPT>'
printf "<p>page</p>$region$region$region\n" >"$flood/three.html"
printf '<p>page</p>\n' >"$flood/none.html"
own_cpu() {  # entry point
  perl -e 'print shift; print "&v$_=x" for 1..200000' "$1" >"$flood/body-$1"
  local length
  length=$(stat -c %s "$flood/body-$1")
  for _ in $(seq "$(runs 7 3)"); do
    (cd "$flood" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=POST CONTENT_LENGTH="$length" \
      "$work/own_cpu" "$quillmere" <"$flood/body-$1" 2>&1 >/dev/null) |
      awk '{ print $2 + $4 }'
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
echo "== flood (200,000 parameters, own CPU time)"
flood_three=$(own_cpu three)
flood_none=$(own_cpu none)

# Peak memory of the big requests: "SIZE PAGE-BYTES resident KB total KB files KB" per line.
cc -O2 -o "$work/peak_memory" "$root/bench/peak_memory/peak_memory.c"
memory="$work/memory"
for size in $sizes; do
  [ "$size" = 1 ] && continue
  echo "$size $(stat -c %s "$site/pages/big$size.html") $( (cd "$site" && env -i PATH=/usr/bin:/bin \
    REQUEST_METHOD=GET QUERY_STRING="big$size" "$work/peak_memory" "$quillmere" 2>&1 >/dev/null) |
    tail -1)" >>"$memory"
done

perl -MJSON::PP -e '
  my ($dir, $cores, $memoryFile, $floodThree, $floodNone, @sizes) = @ARGV;
  my %median;
  for my $file (glob("$dir/*.json")) {
    open(my $in, "<", $file) or die;
    my $data = decode_json(join("", <$in>));
    my ($group) = $file =~ m{/([^/]+)\.json$};
    $median{$group}{$_->{command}} = $_->{median} * 1000 for @{$data->{results}};
  }
  my @rows;
  my $row = sub { my ($group, $name, $reference, $ratio2) = @_;
    return unless exists $median{$group}{$name};
    my $ms = $median{$group}{$name};
    my $ratio = $reference ? sprintf("%.2fx %s", $ms / $median{$group}{$reference}, $reference) : "";
    push @rows, sprintf("%-18s %-9s %10.3f ms  %s%s", $name, $group, $ms, $ratio, $ratio2 // "");
  };
  print "\nMedian time per request (cores: $cores)\n";
  print "command            group        median      ratio\n";
  $row->("plain", "floor");
  $row->("plain", "floor-static", "floor");
  $row->("plain", "quillmere-plain", "floor");
  $row->("typical", "floor");
  $row->("typical", "quillmere-typical", "floor");
  $row->("perl", "floor");
  $row->("perl", "quillmere-typical", "floor");
  $row->("perl", "perl-e-1", "floor");
  $row->("perl", "quillmere-perl", "floor");
  for my $peer ("php-cgi", "template-toolkit") {
    next unless exists $median{peers}{$peer};
    $row->("peers", $peer, "quillmere-typical");
  }
  $row->("peers", "quillmere-typical");
  $row->("big", "cat");
  $row->("big", "floor", "cat");
  $row->("big", "quillmere-big10", "cat");
  for my $size (@sizes) {
    next unless exists $median{"growth$size"};
    my $ms = $median{"growth$size"}{"quillmere-big$size"};
    push @rows, sprintf("%-18s %-9s %10.3f ms  %.2f ms per MB", "quillmere-big$size",
      "growth$size", $ms, $ms / $size);
  }
  print "$_\n" for @rows;
  my %memory;
  open(my $in, "<", $memoryFile) or die;
  while (<$in>) {
    my ($size, $bytes, undef, $resident, undef, $total, undef, $files) = split;
    $memory{$size} = {bytes => $bytes, total => $total};
    printf("peak memory, %d MB request: %.1f MB resident + temporary files (%.1f MB resident, " .
      "%.1f MB in files) for a %.1f MB page: %.2f x the page\n", $size, $total / 1024,
      $resident / 1024, $files / 1024, $bytes / 1048576, $total * 1024 / $bytes);
  }
  printf("own CPU time, 200,000 parameters: %.2f s with three Perl regions, %.2f s without\n",
    $floodThree, $floodNone);

  print "\nGoals\n";
  my $goal = sub { my ($text, $value, $limit, $above) = @_;
    my $met = $above ? $value >= $limit : $value <= $limit;
    printf("  %-80s %8.2f  %s\n", $text, $value, $met ? "met" : "NOT MET");
  };
  $goal->("plain 10 KB page / floor (at most 1.1)",
    $median{plain}{"quillmere-plain"} / $median{plain}{floor}, 1.1);
  $goal->("typical 10 KB page / floor (at most 1.3)",
    $median{typical}{"quillmere-typical"} / $median{typical}{floor}, 1.3);
  for my $peer ("php-cgi", "template-toolkit") {
    next unless exists $median{peers}{$peer};
    $goal->("$peer / Quillmere on the typical page (at least 20)",
      $median{peers}{$peer} / $median{peers}{"quillmere-typical"}, 20, 1);
  }
  $goal->("typical page with one Perl region / (typical page + perl -e 1) (at most 1.15)",
    $median{perl}{"quillmere-perl"} /
      ($median{perl}{"quillmere-typical"} + $median{perl}{"perl-e-1"}), 1.15);
  $goal->("10 MB page with 100,000 insertions / cat (at most 4)",
    $median{big}{"quillmere-big10"} / $median{big}{cat}, 4);
  $goal->("peak memory of the 10 MB page / (3 x page + 4 MB) (at most 1)",
    $memory{10}{total} * 1024 / (3 * $memory{10}{bytes} + 4 * 1048576), 1);
  $goal->("peak memory / page, 100 MB template (at most 3)",
    $memory{100}{total} * 1024 / $memory{100}{bytes}, 3) if exists $memory{100};
  $goal->("flood: own CPU, three regions / none (at most 2)",
    $floodThree / ($floodNone > 0 ? $floodNone : 0.01), 2);
  my @per = map { $median{"growth$_"}{"quillmere-big$_"} / $_ } grep { exists $median{"growth$_"} } @sizes;
  if (@per > 1) {
    my ($low, $high) = (sort { $a <=> $b } @per)[0, -1];
    $goal->("growth: largest / smallest time per MB (at most 1.15)", $high / $low, 1.15);
  }
' "$results" "$(nproc)" "$memory" "$flood_three" "$flood_none" $sizes
