#!/usr/bin/env bash
# Builds posnode for the till box (32-bit ARMv6 with VFP, ARM1176): static
# executables of posnode, posnode-request and tarn-core-sim, and the unit
# tests, in build-arm/ at the repository root. Everything comes from Debian's
# packages: the armel cross compiler, an armel sysroot of -dev packages, and
# the three libraries that Debian does not ship as static archives we can use,
# built here from Debian's source packages:
#   libusb-1.0   without udev (libudev has no static archive); libusb then
#                scans sysfs and listens to the kernel's netlink events itself.
#                scripts/arm/libusb-without-a-bus.patch makes it start on a
#                machine with no USB bus, as Debian's udev build does.
#   libcurl      with only HTTP and HTTPS over OpenSSL, proxies and zlib
#   cpp-httplib  as its single header (Debian ships it as a shared library)
#
# The sysroot, with those libraries installed under its /usr/local, is cached
# outside the clone in $POSNODE_ARM_CACHE (default /var/cache/posnode-arm),
# keyed by the versions of every package and source package in it and by this
# script, so a second run only builds posnode. A sysroot is moved into place
# only once it is complete; an interrupted run leaves nothing a later run
# trusts.
#
# Usage: scripts/build-arm.sh [--no-tests]
# Environment: POSNODE_DEBIAN_MIRROR (default: the mirror apt on this machine
#              uses, scripts/debian-mirror.sh), POSNODE_ARM_CACHE, JOBS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_tests=ON
for arg in "$@"; do
  case "$arg" in
    --no-tests) build_tests=OFF ;;
    *) echo "usage: scripts/build-arm.sh [--no-tests]" >&2; exit 2 ;;
  esac
done

triplet=arm-linux-gnueabi
suite=bookworm
cache=${POSNODE_ARM_CACHE:-/var/cache/posnode-arm}
jobs=${JOBS:-$(nproc)}
cpu_flags="-march=armv6 -mfpu=vfp -mfloat-abi=softfp"

die() { echo "build-arm: $*" >&2; exit 1; }
step() { echo "build-arm: $*"; }

# --- host tools --------------------------------------------------------------
host_packages=(crossbuild-essential-armel qemu-user mmdebstrap dpkg-dev patch
               cmake ninja-build pkg-config ca-certificates xz-utils bzip2 file)
"$root/scripts/install-deps.sh" "${host_packages[@]}" ||
  die "could not install the host packages: ${host_packages[*]}"
for tool in $triplet-gcc $triplet-g++ qemu-arm mmdebstrap dpkg-source cmake ninja; do
  command -v "$tool" >/dev/null || die "$tool not found after installing ${host_packages[*]}"
done

mkdir -p "$cache" || die "cannot create the cache directory $cache (set POSNODE_ARM_CACHE)"
# From the mirror apt on this machine uses (or POSNODE_DEBIAN_MIRROR).
sources_text=$("$root/scripts/debian-mirror.sh" sources) || die "no Debian mirror to fetch packages from"
mapfile -t sources <<<"$sources_text"
mirror=$(awk '{ print $2; exit }' <<<"$sources_text")

# Runs on this machine (clones of other versions among them) take turns at
# the cache: one at a time reads the lists, looks for its sysroot, builds it
# and removes older ones; each then holds its own sysroot's lock (shared)
# while it builds against it, and a sysroot is removed only while nobody
# holds that.
exec 7>"$cache/lock"
flock -x 7

# --- a private apt for armel packages and Debian sources ---------------------
# Its own lists and cache, so the host's apt configuration is left alone.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
for source in "${sources[@]}"; do
  echo "${source/#deb /deb [arch=armel] }"
  echo "${source/#deb /deb-src }"
done >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::Status=/dev/null"
          -o "Dir::Cache=$apt_dir" -o "Dir::Cache::Archives=$apt_dir/archives"
          -o "APT::Architecture=armel" -o "APT::Architectures=armel"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
step "reading the $suite package lists from $mirror"
apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1 ||
  { cat "$apt_dir/update.log" >&2; die "cannot read the package lists from $mirror"; }

# The armel -dev packages posnode builds against. libcpp-httplib-dev is left
# out on purpose: its header only declares what its shared library defines.
sysroot_packages=(libc6-dev libstdc++-12-dev librabbitmq-dev libssl-dev libyaml-cpp-dev
                  libmstch-dev libboost-dev zlib1g-dev nlohmann-json3-dev
                  libgtest-dev libgmock-dev)
source_packages=(libusb-1.0 curl cpp-httplib)

candidate() {  # the version apt would take of a binary package
  apt-cache "${apt_opts[@]}" policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}'
}
source_version() {  # the newest version of a source package
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' |
    sort -V | tail -1
}
versions=""
for p in "${sysroot_packages[@]}"; do
  v=$(candidate "$p")
  [ -n "$v" ] && [ "$v" != "(none)" ] || die "armel package $p not found in $mirror $suite"
  versions+="$p=$v "
done
for p in "${source_packages[@]}"; do
  v=$(source_version "$p")
  [ -n "$v" ] || die "source package $p not found in $mirror $suite (deb-src)"
  versions+="src:$p=$v "
done
key=$( { echo "$versions"; echo "$cpu_flags"; cat "$0" "$root"/scripts/arm/*; } | sha256sum | cut -c1-16)
sysroot="$cache/sysroot-$key"

# --- the sysroot ----------------------------------------------------------------
build_sysroot() {
  local work="$cache/work-$key"
  rm -rf "$work"
  mkdir -p "$work/src"
  local sr="$work/sysroot"

  step "extracting the armel packages into a new sysroot"
  local include
  include=$(IFS=,; echo "${sysroot_packages[*]}")
  mmdebstrap --variant=extract --mode=root --architectures=armel --include="$include" \
    "$suite" "$sr" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -20 "$work/mmdebstrap.log" >&2; die "mmdebstrap could not make the armel sysroot"; }

  local v name dir
  for name in "${source_packages[@]}"; do
    v=$(source_version "$name")
    step "fetching the Debian source of $name $v"
    (cd "$work/src" && apt-get "${apt_opts[@]}" -q source --download-only "$name=$v" \
       >"$work/source-$name.log" 2>&1) ||
      { cat "$work/source-$name.log" >&2; die "cannot fetch the source package $name $v"; }
  done
  (cd "$work/src" && for dsc in *.dsc; do dpkg-source --no-check -x "$dsc" >/dev/null; done) ||
    die "cannot unpack the source packages"

  # autotools projects, cross-compiled into the sysroot's /usr/local
  local -a cross_env=(
    CC="$triplet-gcc --sysroot=$sr" CXX="$triplet-g++ --sysroot=$sr"
    CFLAGS="-O2 $cpu_flags -ffunction-sections -fdata-sections"
    CXXFLAGS="-O2 $cpu_flags -ffunction-sections -fdata-sections"
    PKG_CONFIG_LIBDIR="$sr/usr/local/lib/pkgconfig:$sr/usr/lib/$triplet/pkgconfig:$sr/usr/share/pkgconfig"
    PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR="$sr")

  dir=$(echo "$work"/src/libusb-1.0-*/)
  step "building libusb (without udev) from $(basename "$dir")"
  (cd "$dir" && patch -p1 <"$root/scripts/arm/libusb-without-a-bus.patch" >"$work/libusb.log" &&
    env "${cross_env[@]}" ./configure --host=$triplet --prefix=/usr/local \
      --disable-shared --enable-static --disable-udev --disable-examples-build \
      --disable-tests-build >>"$work/libusb.log" 2>&1 &&
    make -j "$jobs" >>"$work/libusb.log" 2>&1 &&
    make install DESTDIR="$sr" >>"$work/libusb.log" 2>&1) ||
    { tail -30 "$work/libusb.log" >&2; die "building libusb failed (log: $work/libusb.log)"; }

  dir=$(echo "$work"/src/curl-*/)
  step "building libcurl (HTTP/HTTPS over OpenSSL, proxies, zlib) from $(basename "$dir")"
  (cd "$dir" && env "${cross_env[@]}" ./configure --host=$triplet --prefix=/usr/local \
      --disable-shared --enable-static --with-openssl --with-zlib \
      --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver \
      --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-manual --disable-alt-svc --disable-hsts \
      --without-libpsl --without-libidn2 --without-librtmp --without-libssh2 --without-libssh \
      --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-brotli --without-zstd \
      --without-gssapi --without-libgsasl \
      --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
      >"$work/curl.log" 2>&1 &&
    make -j "$jobs" -C lib >>"$work/curl.log" 2>&1 &&
    make -C lib install DESTDIR="$sr" >>"$work/curl.log" 2>&1 &&
    make -C include install DESTDIR="$sr" >>"$work/curl.log" 2>&1 &&
    make install-pkgconfigDATA DESTDIR="$sr" >>"$work/curl.log" 2>&1) ||
    { tail -30 "$work/curl.log" >&2; die "building libcurl failed (log: $work/curl.log)"; }

  dir=$(echo "$work"/src/cpp-httplib-*/)
  step "installing cpp-httplib's single header from $(basename "$dir")"
  [ -f "$dir/httplib.h" ] || die "cpp-httplib source has no httplib.h"
  install -D -m 0644 "$dir/httplib.h" "$sr/usr/local/include/httplib.h"
  mkdir -p "$sr/usr/local/lib/pkgconfig"
  cat >"$sr/usr/local/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=/usr/local
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP server and client library (single header, plain HTTP)
Version: $(source_version cpp-httplib | sed 's/+.*//')
Cflags: -I\${includedir}
Libs: -pthread
EOF

  echo "$versions" | tr ' ' '\n' >"$sr/posnode-sysroot-versions"
  rm -rf "$work/src"
  mv "$sr" "$sysroot"
  rm -rf "$work"
}

if [ -d "$sysroot" ]; then
  step "using the cached sysroot $sysroot"
  fresh=""
else
  build_sysroot
  fresh=1
fi
exec 9>"$sysroot.lock"
flock -s 9
if [ -n "$fresh" ]; then
  # Older sysroots (other versions) are of no further use, once no run uses them.
  for old in "$cache"/sysroot-*; do
    case "$old" in "$sysroot" | *.lock) continue ;; esac
    (flock -n -x 8 && rm -rf "$old" "$old.lock") 8>"$old.lock" || step "$old is in use; left in place"
  done
fi
exec 7>&-  # the cache's turn goes to the next run

# --- posnode ----------------------------------------------------------------------
build="$root/build-arm"
# A build configured against another sysroot has its library paths cached.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "POSNODE_ARM_SYSROOT:[A-Z]*=$sysroot" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
step "building posnode in $build"
# A compiler launcher (the test command's ccache) follows the environment.
cmake -S "$root" -B "$build" -G Ninja \
  "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-}" \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armv6-linux-gnueabi.cmake" \
  -DPOSNODE_ARM_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING="$build_tests" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; die "cmake could not configure the ARM build"; }
rm -f "$build.configure.log"
cmake --build "$build" -j "$jobs"

for program in posnode posnode-request tarn-core-sim; do
  description=$(file -b "$build/$program")
  case "$description" in
    *"ELF 32-bit LSB executable, ARM"*"statically linked"*) ;;
    *) die "$build/$program is not a static 32-bit ARM executable: $description" ;;
  esac
done
step "done: $build/posnode, $build/posnode-request, $build/tarn-core-sim"
