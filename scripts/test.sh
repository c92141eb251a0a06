#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the web interface's type check and
# unit tests, unit and integration tests in the release build, the unit tests and the MQTT
# client's lifetime test again under ASan and UBSan, then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The interface is built first so that the release binary embeds it.
(cd web && npm ci --no-audit --no-fund --prefer-offline --loglevel=error \
  && npm run --silent typecheck && npx vitest run && npm run --silent build)
bash scripts/build.sh release
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)
bash scripts/build.sh sanitize vantrel_tests mqtt_lifetime_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" -L 'unit|sanitize' --timeout 600)
(cd web && npm run --silent e2e)
