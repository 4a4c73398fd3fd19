#!/usr/bin/env bash
# Cold start of the engagement SDK against a bare WebKitGTK program doing the same first
# load, each run a fresh process with a fresh home, alternated. Prints each run and the
# medians; the target is a ratio (SDK / bare) of at most 1.2.
#
#   xvfb-run -a bash bench/web_cold_start.sh [--runs N] [--bin DIR] [RUNS] [BIN_DIR]
set -euo pipefail
program=web_cold_start.sh
usage() {
  cat <<EOF
usage: $program [options] [RUNS] [BIN_DIR]
The engagement SDK's cold start against a bare WebKitGTK program, alternated (needs a display).

  --runs N                  runs (10)
  --bin DIR                 the built programs (build/bin)
  RUNS, BIN_DIR             the same as --runs, --bin
  --help                    this text
EOF
}
fail() { echo "$program: $1 (see $program --help)" >&2; exit 2; }
runs=10
bin=$(dirname "$0")/../build/bin
positional=0
while (($#)); do
  case $1 in
    --help | -h) usage; exit 0 ;;
    --runs=* | --bin=*) name=${1%%=*} value=${1#*=} ;;
    --runs | --bin) name=$1; (($# > 1)) || fail "$1 needs a value"; value=$2; shift ;;
    -?*) fail "unknown option ${1%%=*}" ;;
    *) positional=$((positional + 1)); value=$1
       case $positional in 1) name=--runs ;; 2) name=--bin ;; *) fail "unexpected argument $1" ;; esac ;;
  esac
  case $name in
    --runs) [[ $value =~ ^[1-9][0-9]*$ ]] || fail "bad value '$value' for --runs (N)"; runs=$value ;;
    --bin) bin=$value ;;
  esac
  shift
done
export NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=disabled:
bare=() sdk=()
home='' child=''
# On a signal: the running program stopped, the run's home removed, exit status 128 + it.
stop() {
  if [[ -n $child ]]; then kill "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; fi
  if [[ -n $home ]]; then rm -rf "$home"; fi
  exit "$1"
}
for signal in INT:2 TERM:15 HUP:1; do
  trap "stop $((128 + ${signal#*:}))" "${signal%:*}"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Runs a program in the background so that a signal is taken while it runs.
run() { "$@" >"$home/out" & child=$!; wait $child || true; child=''; }
for ((i = 1; i <= runs; i++)); do
  home=$(mktemp -d "${TMPDIR:-/tmp}/nv-cold-XXXXXX")
  run "$bin/web_cold_start_bare" --resources "$bin/QoSDKResources.bundle" --home "$home/bare"
  b=$(awk '/^initialized_ms/ { print $2 }' "$home/out")
  run "$bin/web_cold_start_sdk" --home "$home/sdk"
  s=$(awk '/^loaded_ms/ { print $2 }' "$home/out")
  rm -rf "$home"
  home=''
  echo "run $i: bare ${b} ms, sdk ${s} ms"
  bare+=("$b") sdk+=("$s")
done
mb=$(median "${bare[@]}")
ms=$(median "${sdk[@]}")
echo "median bare ${mb} ms, sdk ${ms} ms, ratio $(awk -v s="$ms" -v b="$mb" 'BEGIN { printf "%.2f", s / b }') (target: at most 1.2)"
