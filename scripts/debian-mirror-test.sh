#!/usr/bin/env bash
# Checks scripts/debian-mirror.sh against apt source files of the kinds a
# machine has: a table of cases, each an apt directory, what is asked for,
# and the answer expected ("fails" when none may be given).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME WHICH EXPECTED [VAR=VALUE...]: the apt directory is $work/NAME,
# filled by the caller.
case_() {
  local name=$1 which=$2 expected=$3 got status=0
  shift 3
  got=$(env -u POSNODE_DEBIAN_MIRROR -u POSNODE_DEBIAN_SECURITY_MIRROR "$@" \
          APT_SOURCES_ROOT="$work/$name" "$here/debian-mirror.sh" "$which" 2>"$work/$name.err") ||
    status=$?
  if [ "$expected" = fails ]; then
    if [ $status -eq 0 ] || ! grep -qE "names no (Debian bookworm|http)|cannot read the mirror list" \
        "$work/$name.err"; then
      echo "FAIL $name $which: expected a failure that says so, got '$got' ($(cat "$work/$name.err"))"
      failures=$((failures + 1))
    fi
  elif [ $status -ne 0 ] || [ "$got" != "$expected" ]; then
    echo "FAIL $name $which: expected '$expected', got '$got' (status $status: $(cat "$work/$name.err"))"
    failures=$((failures + 1))
  fi
}
apt_dir() { mkdir -p "$work/$1/sources.list.d"; }

apt_dir deb822
cat >"$work/deb822/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
# a comment
URIs: http://mirror.shop.example/debian/
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.shop.example/debian-security
Suites: bookworm-security
Components: main
SOURCES
case_ deb822 main http://mirror.shop.example/debian
case_ deb822 security http://mirror.shop.example/debian-security

# Disabled, deb-src only, another suite or without main: passed over.
apt_dir passed-over
cat >"$work/passed-over/sources.list.d/a.sources" <<'SOURCES'
Enabled: no
Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://src.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://old.example/debian
Suites: bullseye
Components: main

Types: deb
URIs: http://contrib.example/debian
Suites: bookworm
Components: contrib non-free
SOURCES
cat >"$work/passed-over/sources.list.d/b.sources" <<'SOURCES'
Types: deb deb-src
URIs: cdrom:/media/ http://on.example/debian
Suites: bullseye
 bookworm
Components: contrib
  main
SOURCES
case_ passed-over main http://on.example/debian
case_ passed-over security fails

apt_dir one-line
cat >"$work/one-line/sources.list" <<'SOURCES'
# deb http://commented.example/debian bookworm main
deb-src http://src.example/debian bookworm main
deb [arch=amd64 signed-by=/etc/apt/keyrings/x.gpg] https://mirror.corp.example/debian/ bookworm main contrib
deb http://mirror.corp.example/security bookworm-security main
SOURCES
case_ one-line main https://mirror.corp.example/debian
case_ one-line security http://mirror.corp.example/security

# Two files, the first without a blank line at its end; tabs; a mirror list.
apt_dir files
printf 'Types: deb\r\nURIs: http://first.example/debian\r\nSuites:\tbullseye\tbookworm\r\nComponents: main' \
  >"$work/files/sources.list.d/debian.sources"
printf 'Types:\tdeb\nURIs:\tmirror+file:/%s/mirrors.list\nSuites:\tbookworm-security\nComponents:\tmain\n' \
  "$work/files" >"$work/files/sources.list.d/other.sources"
printf '# the lowest priority first\nhttp://second.example/s\tpriority:5\nhttp://third.example/s\nhttp://own.example/debian-security\tpriority:1\n' \
  >"$work/files/mirrors.list"
case_ files main http://first.example/debian
case_ files security http://own.example/debian-security
apt_dir empty-list
printf 'Types: deb\nURIs: mirror+file:%s/none.list\nSuites: bookworm\nComponents: main\n' \
  "$work/empty-list" >"$work/empty-list/sources.list.d/x.sources"
: >"$work/empty-list/none.list"
case_ empty-list main fails
apt_dir missing-list
printf 'Types: deb\nURIs: mirror+file:/nonexistent/mirrors.list\nSuites: bookworm\nComponents: main\n' \
  >"$work/missing-list/sources.list.d/x.sources"
case_ missing-list main fails
apt_dir off
printf 'Enabled: off\nTypes: deb\nURIs: http://off.example/debian\nSuites: bookworm\nComponents: main\n' \
  >"$work/off/sources.list.d/x.sources"
printf 'deb http://on.example/debian bookworm main\r\n' >"$work/off/sources.list"
case_ off main http://on.example/debian

apt_dir list-in-parts
echo "deb http://parts.example/debian bookworm main" >"$work/list-in-parts/sources.list.d/x.list"
echo "deb http://ignored.example/debian bookworm main" >"$work/list-in-parts/sources.list.d/x.list.disabled"
case_ list-in-parts main http://parts.example/debian

apt_dir none
echo "deb http://old.example/debian bullseye main" >"$work/none/sources.list"
case_ none main fails
apt_dir empty
case_ empty main fails

# The variable wins; the security archive is its sibling unless named too.
case_ none main http://override.example/debian POSNODE_DEBIAN_MIRROR=http://override.example/debian/
case_ none security http://override.example/debian-security POSNODE_DEBIAN_MIRROR=http://override.example/debian
case_ none security http://sec.example/s POSNODE_DEBIAN_MIRROR=http://override.example/debian \
  POSNODE_DEBIAN_SECURITY_MIRROR=http://sec.example/s

[ "$failures" -eq 0 ] || exit 1
echo "debian-mirror: every case holds"
