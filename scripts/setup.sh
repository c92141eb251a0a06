#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test vantrel Bridge.
# Idempotent: does nothing (quickly) when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git curl ca-certificates
  libboost1.74-dev libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libre2-dev
  libphonenumber-dev libprotobuf-dev libargon2-dev libcrypt-dev libssl-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev libgmime-3.0-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mosquitto-clients swaks wrk nginx-light sqlite3 procps
  python3 chromium
)

# The web interface is built with the machine's node (Debian's nodejs package is too old for
# its toolchain and must not replace it).
need_node=20.19.0
have_node=$(node --version 2>/dev/null | sed 's/^v//' || true)
if [ -z "$have_node" ] || [ "$(printf '%s\n%s\n' "$need_node" "$have_node" | sort -V | head -n1)" != "$need_node" ]; then
  echo "setup: node $need_node or newer is required to build the web interface (found: ${have_node:-none})." >&2
  echo "setup: install it from nodejs.org or a node version manager; Debian's nodejs package is too old." >&2
  exit 1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
