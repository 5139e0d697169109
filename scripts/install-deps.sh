#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing. Extra package
# names given as arguments are installed too. Needs root for anything it installs; without root it
# names the packages to install and fails.
set -euo pipefail

# perl, with the libraries the Perl helper module (perl/Quillmere/Request.pm) is built on.
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev perl liburi-perl
  libhtml-parser-perl "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
