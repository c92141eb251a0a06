#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and integration tests in the
# release build, then the unit tests and the MQTT client's lifetime test under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)
bash scripts/build.sh sanitize vantrel_tests mqtt_lifetime_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" -L 'unit|sanitize' --timeout 600)
