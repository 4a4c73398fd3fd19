#!/usr/bin/env bash
# Builds the app and runs it with the sample bundle. Extra arguments go to the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh normal
exec build/bin/nuvarel "$@"
