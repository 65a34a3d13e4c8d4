#!/usr/bin/env bash
# install_preset_test.sh SOURCE_DIR [TEST_BUILD_PARLANTO]
# Builds the "install" preset, installs it into an empty prefix, checks the
# installed tree, then starts the installed program on the display with every
# development override and test switch set: it opens its windows as a plain
# launch would. TEST_BUILD_PARLANTO, started the same way, shows the same
# variables taking effect in a development build.
set -euo pipefail
src=$(cd "${1:?usage: install_preset_test.sh SOURCE_DIR [TEST_BUILD_PARLANTO]}" && pwd)
test_exe=${2:-}
artifacts=${PARLANTO_ARTIFACTS_DIR:-$src/build/install/artifacts}
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/parlanto-install-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$src"
# Building the preset is a whole build of its own: done when asked for
# (PARLANTO_BUILD_INSTALL_PRESET=1) or when build/install already exists.
if [ ! -f build/install/CMakeCache.txt ] && [ "${PARLANTO_BUILD_INSTALL_PRESET:-0}" != 1 ]; then
  echo "[install] the install preset is a whole build of its own: set PARLANTO_BUILD_INSTALL_PRESET=1 to build and check it"
  exit 77
fi
if [ ! -f ui/dist/index.html ]; then (cd ui && npm run --silent build); fi
export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
cmake --preset install >/dev/null
nice -n 5 cmake --build --preset install

prefix=$work/prefix
cmake --install build/install --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/parlanto" ] || fail "no bin/parlanto"
[ -f "$prefix/lib/parlanto/parlanto-webkit.so" ] || fail "no windowed module"
[ -f "$prefix/lib/parlanto/parlanto-pdf.so" ] || fail "no PDF module"
[ -f "$prefix/lib/parlanto/parlanto-session.so" ] || fail "no session module"
entries=("$prefix"/share/applications/*.desktop)
[ ${#entries[@]} -eq 1 ] || fail "expected one desktop entry, found ${entries[*]}"
desktop-file-validate "${entries[0]}" || fail "desktop-file-validate rejects ${entries[0]}"
grep -qx "Exec=$prefix/bin/parlanto %u" "${entries[0]}" || fail "Exec does not pass the link: $(grep ^Exec "${entries[0]}")"
grep -qx "MimeType=x-scheme-handler/parlanto;" "${entries[0]}" || fail "the entry does not claim the parlanto scheme"
# The install refreshed the desktop's caches: the scheme's handler and the icons.
grep -qx "x-scheme-handler/parlanto=com.parlanto.desktop.desktop;" "$prefix/share/applications/mimeinfo.cache" ||
  fail "the MIME cache does not name the entry for the parlanto scheme"
[ -f "$prefix/share/icons/hicolor/icon-theme.cache" ] || fail "no icon cache"
sizes=$(find "$prefix/share/icons/hicolor" -path '*x*/apps/com.parlanto.desktop.png' | wc -l)
[ "$sizes" -ge 3 ] || fail "icons at $sizes sizes"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$prefix/share/metainfo/com.parlanto.desktop.metainfo.xml" >/dev/null ||
    fail "appstreamcli rejects the metainfo"
fi
echo "[install] installed tree ok: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"

# None of the overrides' code is in the installed program.
for name in PARLANTO_DEV_DEPLOYMENT_BASELINE PARLANTO_WEBDRIVER PARLANTO_DEV_TRUSTED_CERT \
            PARLANTO_DEV_DIALOG_ANSWERS PARLANTO_OPENER PARLANTO_WEBVIEW_CONSOLE PARLANTO_UPDATER_ENDPOINT; do
  if grep -aq "$name" "$prefix/bin/parlanto" "$prefix"/lib/parlanto/*.so; then
    fail "the installed program still names $name"
  fi
done

# Started with all of them set (a baseline that is not even JSON, a
# certificate that does not exist, a headless socket).
mkdir -p "$work/home" "$work/config" "$work/cache" "$work/data" "$work/run"
chmod 700 "$work/run"
overrides=(
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
  XDG_RUNTIME_DIR="$work/run" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$PATH" LANG=C.UTF-8
  WEBKIT_DISABLE_COMPOSITING_MODE=1 ASAN_OPTIONS=detect_leaks=0
  PARLANTO_DEV_DEPLOYMENT_BASELINE='{not a deployment document'
  PARLANTO_WEBDRIVER=1 PARLANTO_DEV_TRUSTED_CERT="$work/no-such-cert.pem"
  PARLANTO_DEV_DIALOG_ANSWERS="$work/answers.ndjson" PARLANTO_HEADLESS_SOCKET="$work/headless.sock"
  PARLANTO_OPENER=/bin/false PARLANTO_UPDATER_ENDPOINT=http://127.0.0.1:9/latest.json
)
if [ -n "$test_exe" ] && [ -x "$test_exe" ]; then
  # A development build stops on that baseline.
  out=$(env -i "${overrides[@]}" PARLANTO_HEADLESS_SOCKET= "$test_exe" 2>&1 || true)
  grep -q "invalid bundled deployment config" <<<"$out" || fail "the development build did not read the baseline: $out"
fi
env -i "${overrides[@]}" "$prefix/bin/parlanto" >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  if xwininfo -root -children 2>/dev/null | grep -q '"Parlanto": ("com.parlanto.desktop" "Parlanto")'; then break; fi
  kill -0 "$pid" 2>/dev/null || fail "the installed program ended: $(cat "$work/out.log")"
  sleep 0.1
done
xwininfo -root -children | grep -q '"Parlanto": ("com.parlanto.desktop" "Parlanto")' || fail "no main window: $(cat "$work/out.log")"
import -window root "$artifacts/install-preset-main-window.png" || true
[ ! -e "$work/headless.sock" ] || fail "the installed program opened a headless socket"
for line in "invalid bundled deployment config" "[shell] automation allowed" "trusting the test certificate" \
            "cannot read the trusted test certificate"; do
  if grep -qF "$line" "$work/out.log"; then fail "the installed program honoured an override: $line"; fi
done
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
[ "$code" -eq 0 ] || fail "exit code $code after SIGTERM: $(cat "$work/out.log")"
echo "[install] the installed program ignored every override"
echo "1 passed, 0 failed"
