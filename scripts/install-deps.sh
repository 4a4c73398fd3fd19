#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent and quiet:
# when every package is present it returns at once without touching apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libjavascriptcoregtk-4.1-dev
  libpoppler-glib-dev libpoppler-cpp-dev poppler-utils
  libcairo2-dev libgdk-pixbuf-2.0-dev
  libcurl4-openssl-dev libpsl-dev libssl-dev
  libminizip-dev zlib1g-dev libplist-dev uuid-dev
  nlohmann-json3-dev libcpp-httplib-dev fonts-dejavu-core
  nginx openssl curl libplist-utils python3 python3-multipart
  libwebkit2gtk-4.1-dev libarchive-dev xvfb xauth zip unzip nodejs locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
