#!/usr/bin/env bash
# The launcher as a native Wayland client under a real compositor: sway,
# headless, with no panel and no X server. A start from the menu shows the
# window over the window the user is in, named and focused as the compositor
# reports it; closing the window hides it; the window's Quit, pressed as a
# screen reader does, ends the launcher.
#   wayland_test.sh <launcher> <web view module>
# Runs on a session bus of its own (dbus-run-session). sway refuses to run as
# root, so as root the compositor runs as nobody.
set -euo pipefail

launcher=${1:?usage: wayland_test.sh <launcher> <web view module>}
module=${2:?usage: wayland_test.sh <launcher> <web view module>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
press=$here/../fixtures/press_control.py
python=/usr/bin/python3

fail() {
  echo "FAIL: $*" >&2
  [[ -z ${work:-} ]] || {
    echo "--- launcher's output:" >&2
    cat "$work/launcher.out" "$work/launcher.err" >&2 2>/dev/null || true
    echo "--- sway's output:" >&2
    tail -n 20 "$work/sway.log" >&2 2>/dev/null || true
  }
  exit 1
}

source "$here/wait_for.sh"

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The compositor's runtime directory belongs to the user it runs as.
as_compositor=()
runtime=$work/runtime
mkdir -m 700 "$runtime"
if ((EUID == 0)); then
  as_compositor=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  chown nobody:nogroup "$runtime"
fi
printf 'output HEADLESS-1 resolution 1280x1024\nxwayland disable\n' >"$work/sway.conf"
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  "${as_compositor[@]}" sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
pids+=($!)
sockets_there() { compgen -G "$runtime/wayland-*.lock" >/dev/null && compgen -G "$runtime/sway-ipc.*" >/dev/null; }
wait_for 30 "the compositor" sockets_there
lock=$(compgen -G "$runtime/wayland-*.lock" | head -n 1)
export XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$(basename "${lock%.lock}")
SWAYSOCK=$(compgen -G "$runtime/sway-ipc.*" | head -n 1)
export SWAYSOCK GDK_BACKEND=wayland
unset DISPLAY

# An installation of the launcher with a backend that listens at once.
install=$work/install
mkdir -p "$install/resources/server-dist"
cp "$launcher" "$module" "$install/"
ln -s "$(command -v node)" "$install/node"
cat >"$install/resources/server-dist/index.js" <<'EOF'
require("http").createServer((q, s) => s.end("ok")).listen(Number(process.env.PORT), "127.0.0.1");
EOF
export HOME=$work/home
mkdir -p "$HOME"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME

# The windows the compositor has, one a line: app_id|title|focused.
windows() {
  swaymsg -t get_tree | "$python" -c '
import json, sys
def walk(node):
    if node.get("type") in ("con", "floating_con") and node.get("app_id"):
        print("|".join(str(node.get(key)) for key in ("app_id", "name", "focused")))
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(sys.stdin))'
}
has_window() { windows | grep -qxF "$1"; }
no_launcher_window() { ! windows | grep -q '^dev\.wendra\.server|'; }

"$install/wendra-server" >"$work/launcher.out" 2>"$work/launcher.err" &
launcher_pid=$!
pids+=("$launcher_pid")
set_up() { grep -qxF "[KIVO] Setup complete!" "$work/launcher.out"; }
wait_for 60 "the end of the setup" set_up
port=$(sed -n 's/^\[KIVO\] Backend server is ready on port \([0-9]*\)!$/\1/p' "$work/launcher.out")
[[ -n $port ]] || fail "the backend did not get ready"
no_launcher_window || fail "a window is shown after a start that did not fail: $(windows)"

# The window the user is in: another program's, focused.
"$python" -c '
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
GLib.set_prgname("other")
window = Gtk.Window(title="other")
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()' &
pids+=($!)
wait_for 30 "the other window with the focus" has_window "other|other|True"

# Without a panel, a start from the menu shows the window, named after the
# desktop entry, with the focus.
for round in 1 2; do
  second=$("$install/wendra-server" 2>"$work/second.err") || fail "the second start failed: $(cat "$work/second.err")"
  [[ $second == "[KIVO] Starting Wendra Server Kivo App...
[KIVO] Wendra Server is already running (port $port); asked it to open" ]] ||
    fail "the second start said: $second"
  wait_for 30 "the launcher's window with the focus (round $round)" \
    has_window "dev.wendra.server|Wendra Server|True"
  if ((round == 1)); then
    # Closed as the user closes it: hidden, and the launcher runs on.
    swaymsg '[app_id="dev.wendra.server"] kill' >/dev/null
    wait_for 30 "the window to hide" no_launcher_window
    kill -0 "$launcher_pid" 2>/dev/null || fail "closing the window ended the launcher"
    curl -fsS "http://127.0.0.1:$port/" >/dev/null || fail "the backend stopped with the window"
  fi
done

# The window's own Quit, through the accessibility bus.
"$python" "$press" "Quit Wendra Server" || fail "could not press Quit"
status=0
for _ in $(seq 100); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$launcher_pid" 2>/dev/null && fail "still running after Quit"
wait "$launcher_pid" || status=$?
((status == 0)) || fail "the launcher ended with $status"
grep -q "^\[KIVO\] Server sidecar exited" "$work/launcher.out" || fail "the backend was not stopped"
echo "PASS: the launcher on Wayland (sway, port $port)"
