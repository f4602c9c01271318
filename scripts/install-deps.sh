#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the simulator and the
# tests need and is missing. Safe to run again: it installs nothing when all
# is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-qpa-plugins
  # the twin window's chart (Qt Charts' CMake package needs Qt's OpenGL one)
  qt6-charts-dev libqt6opengl6-dev
  libmosquitto-dev mosquitto mosquitto-clients
  # TLS to brokers (OpenSSL), and the openssl command the tests make certificates with
  libssl-dev openssl
  # the fleet's event loop
  libuv1-dev
  # the metrics endpoint's HTTP server
  libmicrohttpd-dev
  # the twin's model file
  libyaml-cpp-dev
  # scenario reports (strict JSON)
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-noto-cjk
  coreutils procps
  # packaging: man page, .deb dependency scan, desktop entry and deploy-file checks
  help2man file dpkg-dev desktop-file-utils python3 python3-yaml
  # the HTML report's test opens the page in a real browser, headless
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
