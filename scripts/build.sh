#!/usr/bin/env bash
# Builds the program and the site tools into build/ (Release, warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build
