#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [release|sanitize] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_BENCH=OFF) ;;
  *) echo "usage: $0 [release|sanitize] [targets...]" >&2; exit 2 ;;
esac
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/vantrel-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Share the cache between checkouts in different folders (CI clones afresh each run).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DVANTREL_WERROR=ON "${flags[@]}" >/dev/null
fi
# The gateway embeds web/dist/: refresh it first when the interface's sources changed.
if [ "$kind" = release ] && { [ "$#" -eq 0 ] || [[ " $* " == *" vantrel-bridge "* ]]; }; then
  bash scripts/build_web.sh >&2
fi
jobs=$(nproc)
if [ "$#" -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
