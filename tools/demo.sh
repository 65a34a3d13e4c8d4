#!/usr/bin/env bash
# Runs Parlanto against the loopback service stand-in over HTTPS.
#   tools/demo.sh BUILD_DIR
# With a display it opens the three windows; without one it runs headless
# and drives a few commands over the headless socket.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/parlanto-demo-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run PARLANTO_SIMHAL_WORLD=$work/world
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

"$build/tools/parlanto-service-standin/parlanto-service-standin" --tls \
  --scenario "$root/tools/demo/scenario.json" >"$work/standin.out" 2>&1 &
for _ in $(seq 100); do grep -q '^\[standin\] ready' "$work/standin.out" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/^\[standin\] base_url=//p' "$work/standin.out")
export SSL_CERT_FILE=$(sed -n 's/^\[standin\] ca_file=//p' "$work/standin.out")
echo "[demo] service stand-in at $base"
export PARLANTO_DEV_DEPLOYMENT_BASELINE="{\"schemaVersion\":1,\"revision\":1,\"apiBaseUrl\":\"$base\",\"websiteUrl\":\"$base\",\"identity\":{\"issuer\":\"https://identity.invalid/test-pool\",\"clientId\":\"abcdefghijklmnopqrstuvwxyz\"}}"

# A meeting application playing a tone, for the audio platform.
"$build/tools/sim-meeting-app/sim-meeting-app" --world "$PARLANTO_SIMHAL_WORLD" --bundle-id us.zoom.xos \
  --name Zoom --tone 440 >/dev/null 2>&1 &

if [ -n "${DISPLAY:-}" ]; then
  exec "$build/parlanto"
fi

export PARLANTO_HEADLESS_SOCKET=$work/parlanto.sock
"$build/parlanto" &
app=$!
for _ in $(seq 200); do [ -S "$PARLANTO_HEADLESS_SOCKET" ] && break; sleep 0.05; done
python3 - "$PARLANTO_HEADLESS_SOCKET" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); f = s.makefile("rw")
calls = [("main", "get_system_locale", {}), ("main", "get_deployment_config", {}),
         ("main", "get_audio_platform_capabilities", {}), ("subtitle", "check_consent", {}),
         ("main", "list_process_audio_sources", {})]
for i, (window, cmd, args) in enumerate(calls, 1):
    f.write(json.dumps({"id": i, "window": window, "cmd": cmd, "args": args}) + "\n"); f.flush()
    while True:
        msg = json.loads(f.readline())
        if msg.get("id") == i:
            print(f"[demo] {window} {cmd} -> {json.dumps(msg.get('ok', msg.get('err')), ensure_ascii=False)}")
            break
PY
kill -TERM $app
wait $app || true
