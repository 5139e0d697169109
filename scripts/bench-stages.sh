#!/usr/bin/env bash
# Stage benchmarks: the Google Benchmark binaries under bench/ (lexing: tokenizing and classifying;
# passes: whole passes and the pass loop), with their throughput in MB/s, and the peak resident
# memory of whole requests for 10 MB pages, per byte of the page.
# Usage: scripts/bench-stages.sh [--quick]   (--quick: shorter benchmark runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
min_time=1
[ "${1:-}" = --quick ] && min_time=0.2

"$root/scripts/install-deps.sh" time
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
  "$bench" --benchmark_min_time="$min_time" --benchmark_format=json >"$work/stage.json" 2>/dev/null
  perl -MJSON::PP -e '
    open(my $in, "<", $ARGV[0]) or die;
    my $data = decode_json(join("", <$in>));
    printf("%-40s %12s %12s\n", "benchmark", "time", "MB/s");
    for my $b (@{$data->{benchmarks}}) {
      my $rate = $b->{bytes_per_second} ? sprintf("%.1f", $b->{bytes_per_second} / 1048576) : "-";
      my $note = $b->{error_occurred} ? "  error: $b->{error_message}" : "";
      printf("%-40s %9.3f %-2s %12s%s\n", $b->{name}, $b->{real_time}, $b->{time_unit}, $rate,
        $note);
    }' "$work/stage.json"
done

echo
echo "== peak resident memory of whole requests"
perl "$root/bench/make_site.pl" --memory "$work/site" 10
printf "%-10s %12s %12s %14s %10s\n" page "page MB" "peak MB" "bytes/byte" "seconds"
for page in plain html10 dense10 big10; do
  file=$(sed -n "s/^$page //p" "$work/site/quillmere.usr")
  size=$(stat -c %s "$work/site/$file")
  line=$( (cd "$work/site" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING="$page" \
    /usr/bin/time -f "%M %e" "$build/quillmere" 2>&1 >/dev/null) | tail -1)
  perl -e 'my ($page, $size, $kb, $seconds) = @ARGV;
    printf("%-10s %12.2f %12.1f %14.2f %10.3f\n", $page, $size / 1048576, $kb / 1024,
      $kb * 1024 / $size, $seconds);' "$page" "$size" $line
done
echo "(html10 and dense10: 10 MB of typical and of tag-dense markup with one insertion; big10: one"
echo " insertion per 100 or so bytes. The goal for big10 is at most 3 x page + 4 MB.)"
