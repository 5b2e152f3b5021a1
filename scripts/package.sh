#!/usr/bin/env bash
# Builds the Debian packages into dist/:
#   posnode_<version>-1_amd64.deb  built here against Debian 12's libraries
#   posnode_<version>-1_armhf.deb  the static ARMv6 build (scripts/build-arm.sh)
# with debhelper from the debian/ directory. Installs what it needs with
# apt-get first. The production builds need none of the test-only packages.
#
# Usage: scripts/package.sh [amd64|armhf ...]   (default: both)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
die() { echo "package: $*" >&2; exit 1; }

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 armhf)

version=$(sed -n 's/^project(posnode VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no version in CMakeLists.txt"

# The packaging tools and the build dependencies named in debian/control.
packages=(debhelper dpkg-dev fakeroot lintian binutils-arm-linux-gnueabihf mmdebstrap systemd)
while read -r dep; do packages+=("$dep"); done < <(
  sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control | sed '$d' | sed 's/^Build-Depends://' |
    tr ',' '\n' | sed 's/(.*)//; s/^[[:space:]]*//; s/[[:space:]]*$//' | grep -v '^debhelper-compat' |
    grep .)
scripts/install-deps.sh "${packages[@]}"
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version 2>/dev/null || true)
[ "$changelog_version" = "$version-1" ] ||
  die "debian/changelog is at '$changelog_version', the source at $version: add a changelog entry"

work=$(mktemp -d /tmp/posnode-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p dist

# A clean copy of the source: what git tracks, and new files it does not ignore.
source_copy() {
  local dir="$work/$1/posnode-$version"
  mkdir -p "$dir"
  git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$dir"
  echo "$dir"
}

export DEB_BUILD_OPTIONS="noautodbgsym nocheck"
for arch in "${arches[@]}"; do
  case "$arch" in
    amd64)
      dir=$(source_copy amd64)
      # Under the test command's compilation cache, paths are hashed relative
      # to this copy, which is elsewhere each time.
      (cd "$dir" && CCACHE_BASEDIR="$dir" dpkg-buildpackage -b -us -uc) >"$work/amd64.log" 2>&1 ||
        { tail -40 "$work/amd64.log" >&2; die "the amd64 build failed"; }
      ;;
    armhf)
      scripts/build-arm.sh  # brings build-arm up to date; quick once its sysroot is cached
      stage="$work/arm-stage"
      DESTDIR="$stage" cmake --install build-arm --prefix /usr --strip >/dev/null
      [ -x "$stage/usr/bin/posnode" ] || die "installing build-arm put no posnode in $stage"
      dir=$(source_copy armhf)
      # -d: the static ARM tree needs no armhf build dependencies.
      (cd "$dir" && POSNODE_ARM_STAGE="$stage" dpkg-buildpackage -b -us -uc -aarmhf -d) \
        >"$work/armhf.log" 2>&1 || { tail -40 "$work/armhf.log" >&2; die "the armhf build failed"; }
      ;;
    *) die "unknown architecture $arch (amd64 or armhf)" ;;
  esac
  deb="posnode_${version}-1_${arch}.deb"
  [ -f "$(dirname "$dir")/$deb" ] || die "dpkg-buildpackage left no $deb"
  cp "$(dirname "$dir")/$deb" dist/
  echo "package: dist/$deb"
done
