#!/usr/bin/env bash
# Builds and runs the whole suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Any failure or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Web views need a display: the suite runs under a virtual X server. No session bus and
# no accessibility bridge, whose daemons would outlive the run.
export DBUS_SESSION_BUS_ADDRESS=disabled:
export NO_AT_BRIDGE=1

for flavour in normal asan; do
  echo "== $flavour build"
  bash scripts/build.sh "$flavour"
  dir=build; [ "$flavour" = asan ] && dir=build-asan
  echo "== $flavour tests"
  xvfb-run -a ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300
done
