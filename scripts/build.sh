#!/usr/bin/env bash
# Builds the program and the site tools into build/ (Release, warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_WERROR=ON >/dev/null
cmake --build build
