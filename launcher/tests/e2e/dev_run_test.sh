#!/usr/bin/env bash
# `./dev.sh run` on a machine without a display: the launcher comes up under
# a virtual display and a session bus, and the demo backend answers on 3001.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."

home=$(mktemp -d)
log=$home/run.log
cleanup() {
  [[ -n ${group:-} ]] && kill -TERM -- "-$group" 2>/dev/null || true
  sleep 0.2
  [[ -n ${group:-} ]] && kill -KILL -- "-$group" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
  -u XDG_CACHE_HOME HOME="$home" setsid ./dev.sh run >"$log" 2>&1 &
group=$!

fail() {
  echo "FAIL: $1" >&2
  sed 's/^/  | /' "$log" >&2
  exit 1
}

page=
for _ in $(seq 1 600); do  # up to 60 s: the first run may still build
  page=$(curl -sf --max-time 2 http://127.0.0.1:3001/ 2>/dev/null) && break
  kill -0 "$group" 2>/dev/null || fail "dev.sh run ended early"
  sleep 0.1
done
[[ -n $page ]] || fail "nothing answered on http://127.0.0.1:3001/"
grep -q "Wendra demo server" <<<"$page" || fail "the answer is not the demo server's page"
grep -q "hello-plugin" <<<"$page" || fail "the built-in plugin was not seeded"
grep -q "no display: running under xvfb-run and dbus-run-session" "$log" || fail "dev.sh did not say how it ran"

# The exit request stops the backend with the launcher.
kill -TERM -- "-$group"
for _ in $(seq 1 100); do
  curl -sf --max-time 1 http://127.0.0.1:3001/ >/dev/null 2>&1 || break
  sleep 0.1
done
curl -sf --max-time 1 http://127.0.0.1:3001/ >/dev/null 2>&1 && fail "the backend outlived the launcher"
group=
echo "1 passed, 0 failed"
