#!/usr/bin/env bash
# Installs what posnode needs to build, test and run its demo, from Debian's
# packages only; with package names, installs just those (the ARM build and
# the packaging scripts name their own). Safe to run again: packages already
# present are skipped. Fails, naming them, when packages cannot be installed.
#
# Usage: scripts/install-deps.sh [PACKAGE ...]
set -euo pipefail

packages=(
  # build and test
  cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev procps util-linux
  # the test command's compilation cache
  ccache
  # backend client and its test server, the backend simulator
  libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev ca-certificates
  # broker client, and the private broker the tests start
  librabbitmq-dev libssl-dev openssl rabbitmq-server
  # USB, and emulated USB devices for the tests
  libusb-1.0-0-dev umockdev libumockdev-dev libglib2.0-dev usbutils
  # the allowed-peripheral catalogue
  libyaml-cpp-dev
  # the status page (template), and the browser that tests it
  libmstch-dev libboost-dev chromium poppler-utils fonts-dejavu-core
  # the demo looks at the status page with it
  curl
)

[ $# -eq 0 ] || packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q || echo "install-deps: apt-get update failed; trying the lists at hand" >&2
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" ||
  { echo "install-deps: could not install: ${missing[*]}" >&2; exit 1; }
