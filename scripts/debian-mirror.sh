#!/usr/bin/env bash
# Prints the Debian 12 (bookworm) mirror that apt on this machine uses, for
# the scripts that fetch Debian packages of their own (the ARM sysroot, the
# package check's chroot, the virtual machines): "main" (the default) the
# archive with bookworm's main component, "security" the one with
# bookworm-security. Read from /etc/apt/sources.list.d/*.sources (deb822)
# and /etc/apt/sources.list(.d/*.list) (one-line form), so that a shop's or
# a company's own mirror is used as apt uses it. Fails, saying so, when apt
# names none.
#
# POSNODE_DEBIAN_MIRROR overrides the archive; the security archive is then
# POSNODE_DEBIAN_SECURITY_MIRROR, or the archive's sibling debian-security.
# APT_SOURCES_ROOT (default /etc/apt) is where the sources are read.
#
# "sources" prints the apt source lines the scripts fetch from, one a line
# ("deb URI SUITE main": bookworm, bookworm-updates and, where apt names one,
# bookworm-security; without it, it says so on standard error).
#
# Usage: scripts/debian-mirror.sh [main|security|sources]
set -euo pipefail

which=${1:-main}
suite=bookworm
case "$which" in
  main) want=$suite ;;
  security) want=$suite-security ;;
  sources)
    mirror=$("$0" main)
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    if security=$("$0" security 2>/dev/null); then
      echo "deb $security $suite-security main"
    else
      echo "debian-mirror: apt on this machine names no $suite-security source:" \
           "the packages come without its updates" >&2
    fi
    exit 0 ;;
  *) echo "usage: scripts/debian-mirror.sh [main|security|sources]" >&2; exit 2 ;;
esac

if [ -n "${POSNODE_DEBIAN_MIRROR:-}" ]; then
  mirror=${POSNODE_DEBIAN_MIRROR%/}
  if [ "$which" = main ]; then
    echo "$mirror"
  else
    echo "${POSNODE_DEBIAN_SECURITY_MIRROR:-${mirror%/debian}/debian-security}"
  fi
  exit 0
fi

apt_root=${APT_SOURCES_ROOT:-/etc/apt}
shopt -s nullglob
deb822=("$apt_root"/sources.list.d/*.sources)
one_line=()
[ ! -f "$apt_root/sources.list" ] || one_line+=("$apt_root/sources.list")
one_line+=("$apt_root"/sources.list.d/*.list)

# The first enabled "deb" source of suite $want with the main component:
# its first URI that apt fetches over http(s) or from a file, or the first
# one that a mirror list (mirror+file:) names.
found=""
if [ ${#deb822[@]} -gt 0 ]; then
  found=$(awk -v want="$want" '
    function flush() {
      if (!done && types ~ /(^| )deb( |$)/ && enabled !~ /^(no|false|off|without|disable|0)$/ &&
          (" " suites " ") ~ (" " want " ") && (" " comps " ") ~ / main /) {
        n = split(uris, u, " ")
        for (i = 1; i <= n; i++) if (u[i] ~ /^(https?|file|mirror\+file):/) { print u[i]; done = 1; exit }
      }
      types = uris = suites = comps = enabled = ""; field = ""
    }
    FNR == 1 { flush() }
    { gsub(/\t/, " "); sub(/\r$/, "") }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    /^[[:space:]]/ { value = $0; sub(/^[[:space:]]+/, "", value)
                     if (field == "uris") uris = uris " " value
                     else if (field == "suites") suites = suites " " value
                     else if (field == "components") comps = comps " " value
                     next }
    { name = tolower($0); sub(/:.*/, "", name); value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
      field = name
      if (name == "types") types = value
      else if (name == "uris") uris = value
      else if (name == "suites") suites = value
      else if (name == "components") comps = value
      else if (name == "enabled") enabled = tolower(value) }
    END { flush() }' "${deb822[@]}")
fi
if [ -z "$found" ] && [ ${#one_line[@]} -gt 0 ]; then
  found=$(sed 's/#.*//; s/\r$//' "${one_line[@]}" | awk -v want="$want" '
    $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      uri = $i; suite = $(i + 1); main = 0
      for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
      if (suite == want && main && uri ~ /^(https?|file|mirror\+file):/) { print uri; exit }
    }')
fi
if [ -z "$found" ]; then
  echo "debian-mirror: apt on this machine names no Debian $suite mirror for $want main" \
       "(looked in $apt_root/sources.list and $apt_root/sources.list.d/*.sources, *.list);" \
       "set POSNODE_DEBIAN_MIRROR to one" >&2
  exit 1
fi
# A mirror list: the mirror apt tries first (one a line, options after a
# tab: the lowest "priority:N" first, then the lines without one in order).
if [[ "$found" == mirror+file:* ]]; then
  list=$(sed 's#^mirror+file:/*#/#' <<<"$found")
  [ -r "$list" ] || { echo "debian-mirror: cannot read the mirror list $list (in apt's sources);" \
    "set POSNODE_DEBIAN_MIRROR to a mirror" >&2; exit 1; }
  mirror=$(sed 's/#.*//; s/\r$//' "$list" | awk '
    $1 ~ /^(https?|file):/ {
      p = 1e9 + NR
      for (i = 2; i <= NF; i++) if ($i ~ /^priority:[0-9]+$/) { p = substr($i, 10) + 0 }
      if (best == "" || p < bestp) { best = $1; bestp = p }
    }
    END { if (best != "") print best }')
  [ -n "$mirror" ] || { echo "debian-mirror: the mirror list $list (in apt's sources) names no" \
    "http(s) or file mirror; set POSNODE_DEBIAN_MIRROR to one" >&2; exit 1; }
  found=$mirror
fi
echo "${found%/}"
