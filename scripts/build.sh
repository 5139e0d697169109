#!/usr/bin/env bash
# Builds the program, the site tools and the tests into build/ (Release, warnings as errors).
# Usage: scripts/build.sh [--programs]   (--programs: only the program and the site tools)
set -euo pipefail
cd "$(dirname "$0")/.."
targets=()
case ${1:-} in
  "") ;;
  --programs) targets=(--target quillmere_programs) ;;
  *) echo "Usage: scripts/build.sh [--programs]" >&2; exit 2 ;;
esac
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build "${targets[@]}"
