#!/usr/bin/env bash
# Checks scripts/debian-mirror.sh against apt source files of the kinds a
# machine has: a table of cases, each an apt directory, what is asked for,
# and the answer expected ("fails" when none may be given). The mirrors are
# paths of a local package proxy, one per case.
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
URIs: http://127.0.0.1:3142/mirror-shop/debian/
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://127.0.0.1:3142/mirror-shop/debian-security
Suites: bookworm-security
Components: main
SOURCES
case_ deb822 main http://127.0.0.1:3142/mirror-shop/debian
case_ deb822 security http://127.0.0.1:3142/mirror-shop/debian-security

# Disabled, deb-src only, another suite or without main: passed over.
apt_dir passed-over
cat >"$work/passed-over/sources.list.d/a.sources" <<'SOURCES'
Enabled: no
Types: deb
URIs: http://127.0.0.1:3142/off/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://127.0.0.1:3142/src/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://127.0.0.1:3142/old/debian
Suites: bullseye
Components: main

Types: deb
URIs: http://127.0.0.1:3142/contrib/debian
Suites: bookworm
Components: contrib non-free
SOURCES
cat >"$work/passed-over/sources.list.d/b.sources" <<'SOURCES'
Types: deb deb-src
URIs: cdrom:/media/ http://127.0.0.1:3142/on/debian
Suites: bullseye
 bookworm
Components: contrib
  main
SOURCES
case_ passed-over main http://127.0.0.1:3142/on/debian
case_ passed-over security fails

apt_dir one-line
cat >"$work/one-line/sources.list" <<'SOURCES'
# deb http://127.0.0.1:3142/commented/debian bookworm main
deb-src http://127.0.0.1:3142/src/debian bookworm main
deb [arch=amd64 signed-by=/etc/apt/keyrings/x.gpg] https://127.0.0.1:3142/mirror-corp/debian/ bookworm main contrib
deb http://127.0.0.1:3142/mirror-corp/security bookworm-security main
SOURCES
case_ one-line main https://127.0.0.1:3142/mirror-corp/debian
case_ one-line security http://127.0.0.1:3142/mirror-corp/security

# Two files, the first without a blank line at its end; tabs; a mirror list.
apt_dir files
printf 'Types: deb\r\nURIs: http://127.0.0.1:3142/first/debian\r\nSuites:\tbullseye\tbookworm\r\nComponents: main' \
  >"$work/files/sources.list.d/debian.sources"
printf 'Types:\tdeb\nURIs:\tmirror+file:/%s/mirrors.list\nSuites:\tbookworm-security\nComponents:\tmain\n' \
  "$work/files" >"$work/files/sources.list.d/other.sources"
printf '# the lowest priority first\nhttp://127.0.0.1:3142/second/s\tpriority:5\nhttp://127.0.0.1:3142/third/s\nhttp://127.0.0.1:3142/own/debian-security\tpriority:1\n' \
  >"$work/files/mirrors.list"
case_ files main http://127.0.0.1:3142/first/debian
case_ files security http://127.0.0.1:3142/own/debian-security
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
printf 'Enabled: off\nTypes: deb\nURIs: http://127.0.0.1:3142/off/debian\nSuites: bookworm\nComponents: main\n' \
  >"$work/off/sources.list.d/x.sources"
printf 'deb http://127.0.0.1:3142/on/debian bookworm main\r\n' >"$work/off/sources.list"
case_ off main http://127.0.0.1:3142/on/debian

apt_dir list-in-parts
echo "deb http://127.0.0.1:3142/parts/debian bookworm main" >"$work/list-in-parts/sources.list.d/x.list"
echo "deb http://127.0.0.1:3142/ignored/debian bookworm main" >"$work/list-in-parts/sources.list.d/x.list.disabled"
case_ list-in-parts main http://127.0.0.1:3142/parts/debian

# The source lines the scripts fetch from; the security one only where apt
# names it.
case_ one-line sources "deb https://127.0.0.1:3142/mirror-corp/debian bookworm main
deb https://127.0.0.1:3142/mirror-corp/debian bookworm-updates main
deb http://127.0.0.1:3142/mirror-corp/security bookworm-security main"
case_ list-in-parts sources "deb http://127.0.0.1:3142/parts/debian bookworm main
deb http://127.0.0.1:3142/parts/debian bookworm-updates main"

apt_dir none
echo "deb http://127.0.0.1:3142/old/debian bullseye main" >"$work/none/sources.list"
case_ none main fails
apt_dir empty
case_ empty main fails

# The variable wins; the security archive is its sibling unless named too.
case_ none main http://127.0.0.1:3142/override/debian POSNODE_DEBIAN_MIRROR=http://127.0.0.1:3142/override/debian/
case_ none security http://127.0.0.1:3142/override/debian-security POSNODE_DEBIAN_MIRROR=http://127.0.0.1:3142/override/debian
case_ none security http://127.0.0.1:3142/sec/s POSNODE_DEBIAN_MIRROR=http://127.0.0.1:3142/override/debian \
  POSNODE_DEBIAN_SECURITY_MIRROR=http://127.0.0.1:3142/sec/s

[ "$failures" -eq 0 ] || exit 1
echo "debian-mirror: every case holds"
