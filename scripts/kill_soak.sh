#!/usr/bin/env bash
# Opt-in soak: kills the real gateway with SIGKILL under REST load for many rounds (CI runs 20)
# and checks after each that no answered message is lost and none is sent twice.
# Usage: scripts/kill_soak.sh [ROUNDS]   (default 200)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release gateway_reliability_tests vantrel-bridge >/dev/null
VANTREL_KILL_ROUNDS=${1:-200} ./build/tests/gateway_reliability_tests \
  --gtest_filter='ReliabilityTest.KilledUnderLoadLosesNothingAndSendsEachMessageOnce'
