#!/usr/bin/env bash
# Runs every libFuzzer target (fuzz/*_fuzzer.cc, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) for 30 seconds each, all at once, from the seeds in fuzz/corpus/, so
# that a regression in the key/value reader, the request parameters, the markup scanners, the
# processing pass or the FastCGI responder's record reader shows up.
# Longer runs: scripts/fuzz.sh SECONDS. Usage: bash 40-fuzz.sh REPO_ROOT
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || exit 1

if ! command -v clang++ >/dev/null; then
  if ! scripts/install-deps.sh clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null; then
    echo "fuzz: clang cannot be installed here (needs root and the Debian package clang)"
    exit 77
  fi
fi
# A fresh working corpus each time, so that the layer's 30 seconds start from the seeds alone.
build=$root/build-fuzz-ci
rm -rf "$build/corpus" "$build/artifacts"
QUILLMERE_FUZZ_BUILD=$build scripts/fuzz.sh 30
