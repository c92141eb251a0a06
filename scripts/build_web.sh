#!/usr/bin/env bash
# Builds the web interface into web/dist/ (which the gateway embeds) when node is available
# and a source changed since the last build. Without node the gateway embeds its placeholder.
set -euo pipefail
cd "$(dirname "$0")/../web"
if ! command -v node >/dev/null 2>&1; then
  echo "build_web: node not found; the gateway embeds its placeholder page" >&2
  exit 0
fi
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --prefer-offline --loglevel=error
fi
stamp=dist/index.html
if [ -f "$stamp" ] && [ -z "$(find src public index.html vite.config.ts package-lock.json -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
npm run --silent build
