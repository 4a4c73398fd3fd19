#!/usr/bin/env bash
# build.sh [normal|asan] [TARGET...]: configures and builds one flavour into build/ or
# build-asan/: everything (the tests and benchmarks too), or only the targets named.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-normal}
targets=()
[ $# -gt 1 ] && targets=(--target "${@:2}")
case "$flavour" in
  normal) dir=build; extra=() ;;
  asan)   dir=build-asan; extra=(-DNV_SANITIZE=ON -DNV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [normal|asan] [TARGET...]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
