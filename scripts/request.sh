#!/usr/bin/env bash
# Runs one GET request against a site as a web server would and prints the response: the demo
# site, or the site directory that --site names. Builds the program first if it is not built.
# Usage: scripts/request.sh [--site DIR] [QUERY_STRING]   (default: home)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
site=$root/examples/site
case ${1:-} in
  --site) [ $# -ge 2 ] || { echo "Usage: scripts/request.sh [--site DIR] [QUERY_STRING]" >&2; exit 2; }
    site=$2; shift 2 ;;
  --site=*) site=${1#--site=}; shift ;;
esac
[ -d "$site" ] || { echo "request.sh: no site directory $site" >&2; exit 2; }
[ -x "$root/build/quillmere" ] || "$root/scripts/build.sh" --programs >&2
cd "$site"
exec env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING="${1:-home}" "$root/build/quillmere"
