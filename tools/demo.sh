#!/usr/bin/env bash
# Listens to a simulated Zoom meeting through the loopback service stand-in and
# prints the captions as they arrive, or shows them in the real windows.
#   tools/demo.sh BUILD_DIR [--window|--headless]
# --window (the default when a display is present): the windowed demo,
# ui/tests/native/demo.window.mjs, on this display (under Xvfb without one),
# leaving screenshots of the captions in the main and floating windows in
# $PARLANTO_DEMO_ARTIFACTS (default BUILD_DIR/demo-artifacts).
# --headless (the default without a display):
# It speaks three English sentences with espeak-ng into a WAV file, plays it
# as "Zoom" (sim-meeting-app on a SimHAL world), runs the stand-in over HTTPS
# and WSS with a scenario that recognises those sentences where they end in
# the audio and translates them into Chinese, then drives Parlanto over its
# headless socket: list_process_audio_sources, start_listen_pipeline on the
# Zoom source, one line per caption event, pause_listen_processing and its
# "realtime-stopped".
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR [--window|--headless]}
mode=${2:-}
if [ -z "$mode" ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=--window; else mode=--headless; fi
fi
case "$mode" in --window|--headless) ;; *) echo "usage: tools/demo.sh BUILD_DIR [--window|--headless]" >&2; exit 2 ;; esac
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/parlanto-demo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display's cookie stays where it was found.
if [ -n "${DISPLAY:-}" ]; then export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}; fi
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run PARLANTO_SIMHAL_WORLD=$work/world
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# The meeting's speech and the scenario that recognises it.
python3 - "$work" <<'PY'
import json, subprocess, sys, wave
work = sys.argv[1]
sentences = [("Good morning everyone, thanks for joining.", "大家早上好，感谢各位参加。"),
             ("Today we review the release plan.", "今天我们来评审发布计划。"),
             ("Let's start with the open questions.", "我们先从未决问题开始。")]
rate, frames, ends = None, b"", []
def silence(seconds):
    return b"\0\0" * int(rate * seconds)
for i, (text, _) in enumerate(sentences):
    part = f"{work}/s{i}.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", part, text], check=True)
    with wave.open(part) as w:
        rate = rate or w.getframerate()
        if i == 0:
            frames += silence(0.8)
        start = len(frames) // 2
        frames += w.readframes(w.getnframes())
        ends.append((start / rate, len(frames) // 2 / rate))
        frames += silence(0.9)
frames += silence(1.0)
with wave.open(f"{work}/speech.wav", "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(rate); out.writeframes(frames)

# Recognition results keyed to the 16 kHz samples the service has received:
# the words so far twice while a sentence is spoken, the whole sentence near
# its end. The voice gate holds back silence (and quiet stretches of speech),
# so the positions count speech only, scaled to what reaches the service.
def result(text, final):
    return {"type": "asr_final" if final else "asr_interim", "text": text, "isFinal": final,
            "speechFinal": final, "confidence": 0.93, "wordConfidence": 0.93}
steps, spoken = [], 0.0
for (text, _), (start, end) in zip(sentences, ends):
    words, length = text.split(), end - start
    for share in (0.4, 0.75):
        steps.append({"after_samples": int((spoken + length * share) * 0.75 * 16000),
                      "json": result(" ".join(words[:max(1, round(len(words) * share))]), False)})
    spoken += length
    steps.append({"after_samples": int(spoken * 0.75 * 16000), "json": result(text, True)})
scenario = {
    "deployment_document": {"schemaVersion": 1, "revision": 1, "apiBaseUrl": "{{base_url}}",
                            "websiteUrl": "{{base_url}}",
                            "identity": {"issuer": "https://identity.invalid/test-pool",
                                         "clientId": "abcdefghijklmnopqrstuvwxyz"}},
    "asr": {"delay_ms": 150, "steps": steps},
    "translate": {"delay_ms": 250, "answers": {t: z for t, z in sentences}},
}
with open(f"{work}/scenario.json", "w") as f:
    json.dump(scenario, f, ensure_ascii=False)
with open(f"{work}/speech-seconds", "w") as f:
    f.write(f"{len(frames) / 2 / rate:.2f}")
PY
echo "[demo] speech: 3 sentences, $(cat "$work/speech-seconds") s"

if [ "$mode" = --window ]; then
  # The windowed run starts the stand-in, Parlanto and Zoom itself (the
  # native-window harness), on this display or under Xvfb.
  artifacts=${PARLANTO_DEMO_ARTIFACTS:-$build/demo-artifacts}
  mkdir -p "$artifacts"
  export PARLANTO_DEMO_WORK=$work PARLANTO_BINARY_DIR=$build PARLANTO_EXE=$build/parlanto
  export PARLANTO_STANDIN=$build/tools/parlanto-service-standin/parlanto-service-standin
  export PARLANTO_ARTIFACTS_DIR=$(cd "$artifacts" && pwd)
  unset PARLANTO_SIMHAL_WORLD
  status=0
  if [ -n "${DISPLAY:-}" ]; then
    # On the person's display, with a session bus of its own for the keyring.
    PARLANTO_NATIVE_CHILD=1 dbus-run-session -- node "$root/ui/tests/native/run.mjs" demo.window.mjs || status=$?
  else
    node "$root/ui/tests/native/run.mjs" demo.window.mjs || status=$?
  fi
  exit "$status"
fi

"$build/tools/parlanto-service-standin/parlanto-service-standin" --tls \
  --scenario "$work/scenario.json" >"$work/standin.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^\[standin\] ready' "$work/standin.out" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's/^\[standin\] base_url=//p' "$work/standin.out")
[ -n "$base" ] || { cat "$work/standin.out"; echo "[demo] the service stand-in did not start" >&2; exit 1; }
export SSL_CERT_FILE=$(sed -n 's/^\[standin\] ca_file=//p' "$work/standin.out")
echo "[demo] service stand-in at $base"
export PARLANTO_DEV_DEPLOYMENT_BASELINE="{\"schemaVersion\":1,\"revision\":1,\"apiBaseUrl\":\"$base\",\"websiteUrl\":\"$base\",\"identity\":{\"issuer\":\"https://identity.invalid/test-pool\",\"clientId\":\"abcdefghijklmnopqrstuvwxyz\"}}"

export PARLANTO_HEADLESS_SOCKET=$work/parlanto.sock
"$build/parlanto" >"$work/parlanto.out" 2>&1 &
app=$!
pids+=($app)
for _ in $(seq 200); do [ -S "$PARLANTO_HEADLESS_SOCKET" ] && break; sleep 0.05; done
[ -S "$PARLANTO_HEADLESS_SOCKET" ] || { cat "$work/parlanto.out"; echo "[demo] Parlanto did not start" >&2; exit 1; }

# Zoom starts speaking now, just before listening starts (its lead silence
# covers the gap).
"$build/tools/sim-meeting-app/sim-meeting-app" --world "$PARLANTO_SIMHAL_WORLD" --bundle-id us.zoom.xos \
  --name Zoom --wav "$work/speech.wav" --no-loop >"$work/zoom.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'ready pid=' "$work/zoom.out" 2>/dev/null && break; sleep 0.05; done

status=0
python3 - "$PARLANTO_HEADLESS_SOCKET" "$(cat "$work/speech-seconds")" <<'PY' || status=$?
import json, select, socket, sys, time
sock, speech_seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_UNIX); s.connect(sock)
buf, next_id, t0, seen = b"", 0, time.monotonic(), set()

def read_message(timeout):
    """The next JSON line from Parlanto, or None after `timeout` seconds."""
    global buf
    deadline = time.monotonic() + timeout
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            return None
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("[demo] Parlanto closed the headless socket")
        buf += chunk
    line, buf = buf.split(b"\n", 1)
    return json.loads(line)

def show(msg):
    # Every window receives each event; the main window's copy is the one shown.
    if msg.get("window", "main") != "main":
        return
    event, p = msg.get("event"), msg.get("payload")
    seen.add(event)
    stamp = f"{time.monotonic() - t0:5.2f}s"
    if event == "realtime-caption-drafts":
        texts = [seg.get("original", "") for seg in p.get("segments", [])]
        print(f"[demo] {stamp} draft    {' / '.join(texts) if texts else '(cleared)'}", flush=True)
    elif event == "realtime-segment-pending":
        print(f"[demo] {stamp} pending  {p['id']}  {p['original']}", flush=True)
    elif event == "realtime-segment":
        print(f"[demo] {stamp} segment  {p['id']}  {p['original']}  →  {p['translated']}", flush=True)
    elif event in ("realtime-stopped", "realtime-error"):
        print(f"[demo] {stamp} {event} {json.dumps(p, ensure_ascii=False)}", flush=True)

def call(cmd, args=None):
    global next_id
    next_id += 1
    s.sendall((json.dumps({"id": next_id, "window": "main", "cmd": cmd, "args": args or {}}) + "\n").encode())
    while True:
        msg = read_message(30)
        if msg is None:
            sys.exit(f"[demo] {cmd}: no answer")
        if msg.get("id") == next_id:
            if "err" in msg:
                sys.exit(f"[demo] {cmd} failed: {msg['err']}")
            return msg["ok"]
        show(msg)

sources = call("list_process_audio_sources")
playing = [f"{src['name']} ({src['id']})" for src in sources if src.get("available")]
print(f"[demo] list_process_audio_sources -> {len(sources)} sources, available: {', '.join(playing) or 'none'}",
      flush=True)
zoom = next((src for src in sources if src.get("available") and "zoom" in src.get("id", "").lower()), None)
if zoom is None:
    sys.exit("[demo] Zoom is not among the available audio sources")
source = zoom["id"]
call("start_listen_pipeline", {"config": {"source_lang": "en", "target_lang": "zh", "capture_device": source}})
print(f"[demo] start_listen_pipeline on {source} -> null; captions:", flush=True)

segments, deadline = 0, time.monotonic() + speech_seconds + 10
while segments < 3 and time.monotonic() < deadline:
    msg = read_message(deadline - time.monotonic())
    if msg is None:
        break
    show(msg)
    segments += msg.get("event") == "realtime-segment" and msg.get("window") == "main"
call("pause_listen_processing")
print("[demo] pause_listen_processing -> null", flush=True)
while "realtime-stopped" not in seen and (msg := read_message(3)) is not None:
    show(msg)
if "realtime-stopped" not in seen:
    sys.exit("[demo] no realtime-stopped after the pause")
if segments < 3:
    sys.exit(f"[demo] only {segments} of 3 sentences became segments")
PY
kill -TERM "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "[demo] Parlanto's output:" >&2
  tail -n 60 "$work/parlanto.out" >&2
fi
exit "$status"
