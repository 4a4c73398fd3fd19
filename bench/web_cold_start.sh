#!/usr/bin/env bash
# Cold start of the engagement SDK against a bare WebKitGTK program doing the same first
# load, each run a fresh process with a fresh home, alternated. Prints each run and the
# medians; the target is a ratio (SDK / bare) of at most 1.2.
#
#   xvfb-run -a bash bench/web_cold_start.sh [RUNS] [BIN_DIR]
set -euo pipefail
runs=${1:-10}
bin=${2:-$(dirname "$0")/../build/bin}
export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=disabled:
bare=() sdk=()
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for ((i = 1; i <= runs; i++)); do
  home=$(mktemp -d /tmp/nv-cold-XXXXXX)
  b=$("$bin/web_cold_start_bare" "$bin/QoSDKResources.bundle" "$home/bare" | awk '/^initialized_ms/ { print $2 }')
  s=$("$bin/web_cold_start_sdk" "$home/sdk" | awk '/^loaded_ms/ { print $2 }')
  rm -rf "$home"
  echo "run $i: bare ${b} ms, sdk ${s} ms"
  bare+=("$b") sdk+=("$s")
done
mb=$(median "${bare[@]}")
ms=$(median "${sdk[@]}")
echo "median bare ${mb} ms, sdk ${ms} ms, ratio $(awk -v s="$ms" -v b="$mb" 'BEGIN { printf "%.2f", s / b }') (target: at most 1.2)"
