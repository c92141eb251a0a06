#!/usr/bin/env bash
# Installs what is missing, builds, and runs vantrel-bridge with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release vantrel-bridge >/dev/null
exec ./build/vantrel-bridge "$@"
