#!/usr/bin/env bash
# build.sh [normal|asan]: configures and builds one flavour into build/ or build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
case "$flavour" in
  normal) dir=build; extra=() ;;
  asan)   dir=build-asan; extra=(-DNV_SANITIZE=ON -DNV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [normal|asan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
