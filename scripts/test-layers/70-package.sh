#!/usr/bin/env bash
# Layer: the Debian package, installed for real. Builds it (scripts/package.sh), has lintian check
# it, installs it with dpkg -i, serves the installed demo site through Apache httpd with the
# installed program and configuration as DEPLOY.md says (its own instance on a free port on
# 127.0.0.1, tests/package/serve_installed.py), runs the installed site tools and reads the manual
# pages with man, then removes the package with dpkg -r and checks that none of its files is left.
# Also installs the build tree with `cmake --install --prefix` into a temporary directory and
# runs the programs from there.
# Usage: bash scripts/test-layers/70-package.sh REPO_ROOT
# Exit status: 0 passed, 77 skipped (a quillmere package is installed already, or what the layer
# needs cannot be installed), anything else failed. Whatever happens, the package is removed again
# and no server is left running.
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
cd "$root"

installed_status() {
  dpkg-query -W -f='${Status}' quillmere 2>/dev/null
}
if [ "$(id -u)" -ne 0 ]; then
  echo "package layer skipped: installing a package needs root"
  exit 77
fi
# Two test runs on one machine take turns: the package is installed machine-wide.
exec 9>/run/lock/quillmere-package-layer.lock
flock -n 9 || echo "package layer: waiting for another run of this layer to end"
if ! flock -w 600 9; then
  echo "package layer skipped: another run of it held its lock for 10 minutes"
  exit 77
fi
if installed_status | grep -qv 'not-installed'; then
  echo "package layer skipped: a quillmere package is installed on this machine already" \
    "($(dpkg-query -W -f='${Version}: ${Status}' quillmere)); it is left alone"
  exit 77
fi
if ! command -v python3 >/dev/null; then
  echo "package layer skipped: python3 is not installed (the layer's HTTP client needs it)"
  exit 77
fi

work=$(mktemp -d /tmp/quillmere-package-layer.XXXXXX)
we_installed=0
cleanup() {
  if [ "$we_installed" -eq 1 ] && installed_status | grep -qv 'not-installed'; then
    dpkg_waiting -P quillmere || echo "package layer: dpkg -P quillmere failed: $(cat "$log")"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

log=$work/log
if ! scripts/install-deps.sh apache2 lintian man-db >"$log" 2>&1; then
  echo "package layer skipped: cannot install apache2, lintian and man-db"
  sed 's/^/  /' "$log" | tail -5
  exit 77
fi

status=0
fail() {
  echo "  FAIL $*"
  status=1
}
# dpkg refuses to start while apt or another dpkg holds its lock (another layer installing what it
# needs): try again for a minute.
dpkg_waiting() {
  local tries=0
  until dpkg "$@" >"$log" 2>&1; do
    grep -q 'lock' "$log" && [ $((tries += 1)) -le 60 ] || return 1
    sleep 1
  done
}

if ! scripts/package.sh >"$log" 2>&1; then
  cat "$log"
  echo "package layer: the package could not be built"
  exit 1
fi
deb=$(tail -1 "$log")
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends | sed 's/^/  /'

# lintian: no error and no warning; the overrides the package ships give their reasons.
if lintian --fail-on error,warning --display-info --display-experimental --pedantic \
  "$deb" >"$log" 2>&1; then
  echo "  ok   lintian: $(grep -c '^[EWIPX]:' "$log") findings beyond the package's overrides"
else
  cat "$log"
  fail "lintian reports errors or warnings"
fi
sed -n 's/^\([EWIPX]: .*\)/  lintian: \1/p' "$log"

# Installed exactly as an administrator installs it. A machine whose dpkg leaves manual pages out
# still gets this package's.
listing=$work/listing
dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | sed 's|/$||' >"$listing"
we_installed=1
if ! dpkg_waiting --path-include='/usr/share/man/*/quillmere*' -i "$deb"; then
  cat "$log"
  echo "package layer: dpkg -i failed"
  exit 1
fi
echo "  ok   dpkg -i: $(wc -l <"$listing") paths"

site=/usr/share/quillmere/examples/site
[ "$(readlink -f "$site/quillmere.cgi")" = /usr/lib/quillmere/quillmere ] ||
  fail "$site/quillmere.cgi does not lead to /usr/lib/quillmere/quillmere"
timeout -k 10 60 python3 tests/package/serve_installed.py "$root" "$site" \
  /usr/share/quillmere/deploy/apache2.conf || status=1

# The site tools from PATH, on the installed site: quillmere-export finds the installed program
# (there is no quillmere next to it in /usr/bin).
if (cd "$site" && quillmere-check >"$log" 2>&1); then
  echo "  ok   $(tail -1 "$log")"
else
  cat "$log"
  fail "quillmere-check on the installed site"
fi
if (cd "$site" && timeout 60 quillmere-export "$work/pages" home echo >"$log" 2>&1) &&
  grep -q 'A site built from templates' "$work/pages/home.html"; then
  echo "  ok   $(tail -1 "$log")"
else
  cat "$log"
  fail "quillmere-export on the installed site"
fi

# The tracer runs the installed demo's home page in its own process: the page it writes is the one
# the program serves, and its report ends with the response.
if (cd "$site" && timeout 60 quillmere-trace -o "$work/traced-home.html" home 2>"$log") &&
  grep -q 'A site built from templates' "$work/traced-home.html" && grep -q '^response: 200' "$log"; then
  echo "  ok   quillmere-trace: $(grep -c '' "$log") report lines, $(tail -1 "$log" | cut -d';' -f1)"
else
  cat "$log"
  fail "quillmere-trace on the installed site"
fi

# Each manual page renders, without a warning from the formatter.
while read -r section name; do
  if LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -P cat "$section" "$name" >"$work/man" 2>"$log" &&
    [ ! -s "$log" ] && grep -q '^EXIT STATUS' "$work/man" && grep -q '^EXAMPLES' "$work/man"; then
    echo "  ok   man $section $name: $(wc -l <"$work/man") lines"
  else
    cat "$log"
    fail "man $section $name does not render, or lacks EXIT STATUS or EXAMPLES"
  fi
done <<'PAGES'
1 quillmere-check
1 quillmere-export
1 quillmere-trace
8 quillmere
PAGES

# Removal leaves nothing of the package: every path it held is gone, but the directories that
# other packages hold as well.
if ! dpkg_waiting -r quillmere; then
  cat "$log"
  fail "dpkg -r quillmere"
fi
installed_status | grep -qv 'not-installed' && fail "quillmere is still known to dpkg after dpkg -r"
left=()
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1 && continue
  left+=("$path")
done <"$listing"
if [ ${#left[@]} -eq 0 ]; then
  echo "  ok   dpkg -r: no file of the package is left"
else
  fail "left after dpkg -r: ${left[*]}"
fi

# cmake --install into a prefix of its own: the demo's link leads to that prefix's program, and
# the tools run from there; the Debian-only files stay out.
prefix=$work/prefix
psite=$prefix/share/quillmere/examples/site
if ! cmake --install build-deb --prefix "$prefix" >"$log" 2>&1; then
  cat "$log"
  fail "cmake --install build-deb --prefix $prefix"
elif [ "$(readlink -f "$psite/quillmere.cgi")" != "$prefix/lib/quillmere/quillmere" ]; then
  fail "the demo site's link in $prefix does not lead to $prefix/lib/quillmere/quillmere"
elif ! (cd "$psite" && "$prefix/bin/quillmere-export" "$work/prefix-pages" home >"$log" 2>&1); then
  fail "$prefix/bin/quillmere-export: $(cat "$log")"
elif [ -e "$prefix/share/lintian" ]; then
  fail "cmake --install put the lintian overrides into $prefix"
else
  echo "  ok   cmake --install --prefix: $(find "$prefix" -type f | wc -l) files, the tools run"
fi

exit $status
