#!/usr/bin/env bash
# Starts the cloud simulator and a gateway configured to it, so messages can be sent and followed
# to "delivered" without a cloud account. Ctrl+C stops both.
#   REST API on 3456 with the token below, web interface on 8080, data in build/demo-data
#   (DEMO_DATA, DEMO_UI_PORT, DEMO_REST_PORT and DEMO_TOKEN choose others).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release vantrel-bridge cloudsim >/dev/null

data=${DEMO_DATA:-$PWD/build/demo-data}
# The README's token, for copy and paste; DEMO_TOKEN sets another (the REST port may be
# reachable from the LAN).
token=${DEMO_TOKEN:-nas_0123456789abcdefghijklmnopqrstuv}
rest_port=${DEMO_REST_PORT:-3456}
ui_port=${DEMO_UI_PORT:-8080}

out=$(mktemp)
./build/tools/cloudsim/cloudsim >"$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do
  url=$(sed -n 's/^cloudsim: listening on //p' "$out")
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "demo: the cloud simulator did not start" >&2
  exit 1
fi

cat <<TEXT
demo: cloud simulator on $url, gateway data in $data
demo: send a message:
  curl -s -X POST http://127.0.0.1:$rest_port/api/sms/send \\
    -H 'Authorization: Bearer $token' -H 'Content-Type: application/json' \\
    -d '{"receiver":"+491712345678","body":"Hello from the demo"}'
demo: follow it (the gateway polls the cloud every 30 s):
  curl -s -H 'Authorization: Bearer $token' http://127.0.0.1:$rest_port/api/sms/1
demo: web interface on http://127.0.0.1:$ui_port (the setup code is in the log below)
TEXT

VANTREL_CLOUD_URL=$url VANTREL_API_KEY=sim-key VANTREL_LOCAL_TOKEN=$token \
  VANTREL_REST_PORT=$rest_port ./build/vantrel-bridge run -data "$data" -ui-port "$ui_port"
