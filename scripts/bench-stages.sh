#!/usr/bin/env bash
# Stage benchmarks: the Google Benchmark binaries under bench/ (lexing: tokenizing and classifying;
# passes: whole passes and the pass loop), with their throughput in MB/s, and the peak memory of
# whole requests for pages of 10 and 100 MB, per byte of the page; then the goals met and missed.
# Usage: scripts/bench-stages.sh [--quick]   (--quick: shorter benchmark runs, no 100 MB page)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
min_time=1
[ "${1:-}" = --quick ] && min_time=0.2

"$root/scripts/install-deps.sh"
build="$root/build-bench"
cmake --preset bench -S "$root" >/dev/null
cmake --build "$build" >/dev/null

work=$(mktemp -d /tmp/quillmere-bench-stages.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "cores: $(nproc)"
for bench in "$build"/*_bench; do
  [ -x "$bench" ] || continue
  echo
  echo "== $(basename "$bench")"
  json="$work/$(basename "$bench").json"
  "$bench" --benchmark_min_time="$min_time" --benchmark_format=json >"$json" 2>/dev/null
  perl -MJSON::PP -e '
    open(my $in, "<", $ARGV[0]) or die;
    my $data = decode_json(join("", <$in>));
    printf("%-40s %12s %12s\n", "benchmark", "time", "MB/s");
    for my $b (@{$data->{benchmarks}}) {
      my $rate = $b->{bytes_per_second} ? sprintf("%.1f", $b->{bytes_per_second} / 1048576) : "-";
      my $note = $b->{error_occurred} ? "  error: $b->{error_message}" : "";
      printf("%-40s %9.3f %-2s %12s%s\n", $b->{name}, $b->{real_time}, $b->{time_unit}, $rate,
        $note);
    }' "$json"
done

# The peak memory of whole requests, measured by bench/peak_memory/peak_memory.c: the peak resident
# set, and that plus the bytes of the temporary files the program holds at the same moment.
cc -O2 -o "$work/peak_memory" "$root/bench/peak_memory/peak_memory.c"
sizes="10 100"
[ "$min_time" = 1 ] || sizes=10
echo
echo "== peak memory of whole requests (resident set plus temporary files)"
perl "$root/bench/make_site.pl" --memory "$work/site" $sizes
pages="html10 dense10"
for size in $sizes; do pages="$pages big$size"; done
printf "%-10s %10s %12s %10s %12s %10s %14s\n" page "page MB" "resident MB" "files MB" "total MB" \
  "per byte" "after 4 MB"
for page in $pages; do
  file=$(sed -n "s/^$page //p" "$work/site/quillmere.usr")
  size=$(stat -c %s "$work/site/$file")
  line=$( (cd "$work/site" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING="$page" \
    "$work/peak_memory" "$build/quillmere" 2>&1 >/dev/null) | tail -1)
  perl -e 'my ($page, $size, undef, $resident, undef, $total, undef, $files) = @ARGV;
    printf("%-10s %10.2f %12.1f %10.1f %12.1f %10.2f %14.2f\n", $page, $size / 1048576,
      $resident / 1024, $files / 1024, $total / 1024, $total * 1024 / $size,
      ($total - 4096) * 1024 / $size);' "$page" "$size" $line >>"$work/memory"
done
cat "$work/memory"
echo "(html10 and dense10: 10 MB of typical and of tag-dense markup, a tag every 5 bytes, with one"
echo " insertion; big10 and big100: one insertion per 100 or so bytes.)"

echo
echo "Goals"
perl -MJSON::PP -e '
  my ($dir, $memoryFile) = @ARGV;
  my %rate;
  for my $file (glob("$dir/*.json")) {
    open(my $in, "<", $file) or die;
    my $data = decode_json(join("", <$in>));
    $rate{$_->{name}} = ($_->{bytes_per_second} // 0) / 1048576 for @{$data->{benchmarks}};
  }
  my %memory;
  open(my $in, "<", $memoryFile) or die;
  while (<$in>) { my @f = split; $memory{$f[0]} = {perByte => $f[5], after => $f[6]}; }
  my $goal = sub { my ($text, $value, $limit, $above) = @_;
    return unless defined $value;
    my $met = $above ? $value >= $limit : $value <= $limit;
    printf("  %-80s %8.2f  %s\n", $text, $value, $met ? "met" : "NOT MET");
  };
  $goal->("first pass over the typical 10 KB page, MB/s (at least 300)",
    $rate{"Pass/First/Typical10KB"}, 300, 1);
  $goal->("first pass over 10 MB of typical HTML, 100,000 insertions, MB/s (at least 300)",
    $rate{"Pass/First/Insertions10MB"}, 300, 1);
  $goal->("peak memory / page after a fixed 4 MB, html10 (at most 1.5)",
    $memory{html10}{after}, 1.5);
  $goal->("peak memory / page after a fixed 4 MB, dense10 (at most 3)",
    $memory{dense10}{after}, 3);
  $goal->("peak memory / page, 100 MB template big100 (at most 3)", $memory{big100}{perByte}, 3);
' "$work" "$work/memory"
