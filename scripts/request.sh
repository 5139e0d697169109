#!/usr/bin/env bash
# Runs one GET request against the demo site as a web server would and prints the response.
# Usage: scripts/request.sh [QUERY_STRING]   (default: home)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$root/build/quillmere" ] || "$root/scripts/build.sh"
cd "$root/examples/site"
exec env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING="${1:-home}" "$root/build/quillmere"
