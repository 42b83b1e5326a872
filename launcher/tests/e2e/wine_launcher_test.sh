#!/usr/bin/env bash
# The whole Windows launcher under Wine: the staged installation (the real
# node.exe and the demo backend) started again and again in the Wine prefix of
# the run, on the X display of the run (./dev.sh test-windows sets both up).
#
#   1. without the web view runtime: the "Error" dialog, and nothing starts;
#   2. with it: the Run value, the data area and its plugins, the backend's
#      lines, readiness, the log file, the tray icon (tooltip, back after the taskbar is
#      recreated, a double-click opening once, menu), the hidden window
#      without a taskbar entry, a second start handing over to the running
#      one, and Quit ending the backend;
#   3. with a broken installation: the window shown with the failure in its
#      title, and closing it ending the launcher;
#   4. with a backend that never listens: closing the hidden window during
#      the readiness wait ends the launcher at once;
#   5. a logoff: the backend is stopped before WM_ENDSESSION returns;
#   6. the web view, through a stand-in for its loader (the real runtime
#      cannot run under Wine): the runtime's options and settings, the local
#      pages, the bridge's replies, the page following the window's size,
#      and everything let go once the window is closed; then a runtime that
#      cannot start, told in the window;
#   7. the tray's "Restart Server" (a new backend on the same port), and a
#      backend that dies, started again on its port; closing the log window
#      hides it;
#   8. a tray icon refused at first (as at a logon before the notification
#      area is ready) shown once it is taken, and Show Logs showing the log
#      window at its reading size and restoring it when minimized.
#   9. a backend slower than the readiness wait: the failure reported on
#      time, then, once it listens, the ready line, the tray icon with its
#      port and the window's own title.
#
# Usage: wine_launcher_test.sh STAGED_INSTALL_DIR WIN32_PROBE_EXE WEBVIEW2_DOUBLE_DLL
set -euo pipefail

staged=$1
probe=$2
webview2_double=$3
repository=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
: "${WINEPREFIX:?the Wine prefix of the run}" "${DISPLAY:?the X display of the run}"

runtime_key='SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
user_runtime_key='Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

source "$(dirname "${BASH_SOURCE[0]}")/wine_common.sh"

# The X window of the launcher with this exact title ("" for none). xdotool
# matches one pattern, so the class is checked apart.
launcher_x_window() {
  local pattern id
  pattern=$(printf '%s' "$1" | sed 's/[][\\.*^$(){}?+|]/\\&/g')
  for id in $(xdotool search --name "^$pattern\$" 2>/dev/null); do
    if xprop -id "$id" WM_CLASS 2>/dev/null | grep -q '"wendra-server.exe"'; then
      echo "$id"
      return
    fi
  done
}

x_window_exists() { [[ -n $(launcher_x_window "$1") ]]; }

x_map_state() { xwininfo -id "$1" | sed -n 's/^ *Map State: *//p'; }

x_window_viewable() {
  local id
  id=$(launcher_x_window "$1")
  [[ -n $id && $(x_map_state "$id") == IsViewable ]]
}

json_field() { /usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# Installations in directories whose names hold spaces and characters
# outside ASCII: every path crosses the wide API.
install_dir="$work/Wendra Sérver ü"
cp -r "$staged" "$install_dir"
broken_dir="$work/Brøken install"
cp -r "$staged" "$broken_dir"
rm "$broken_dir/resources/server-dist/index.js"

# A browser that records what it was asked to open; Wine's default handler
# for web addresses hands them to it.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s/opened"\n' "$work" >"$work/browser"
chmod +x "$work/browser"
wine_reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/browser" /f

appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)
data_dir="$appdata/dev.wendra.server"
localappdata=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)
log_file="$localappdata/dev.wendra.server/logs/wendra-server.log"
rm -rf "$data_dir"

echo "== 1. no web view runtime"
wine_reg delete "HKLM\\$runtime_key" /f || true
wine_reg delete "HKCU\\$user_runtime_key" /f || true
wine_reg delete "$run_key" /v "Wendra Server" /f || true
start_launcher "$install_dir"
wait_for 30 'the "Error" dialog' x_window_exists Error
dialog=$(launcher_x_window Error)
# Wine 8 closes the task dialog on Return (its default button), not Escape.
xdotool windowfocus --sync "$dialog"
xdotool key Return
expect_exit 1
has_line err "error while building kivo application: the Microsoft Edge WebView2 runtime is missing" ||
  fail "no build error on standard error"
[[ $(cat "$work/out") == "[KIVO] Starting Wendra Server Kivo App..." ]] ||
  fail "the launcher went on past its banner"
[[ ! -e $data_dir ]] || fail "the data area was created"
! wine_reg query "$run_key" /v "Wendra Server" || fail "the Run value was written"

echo "== 2. a complete start"
wine_reg add "HKLM\\$runtime_key" /v pv /t REG_SZ /d 120.0.2210.91 /f
start_launcher "$install_dir"
wait_for 90 "the end of setup" has_line out "[KIVO] Setup complete!"
port=$(sed -n 's/^\[KIVO\] Backend server is ready on port \([0-9]*\)!$/\1/p' "$work/out")
[[ -n $port ]] || fail "no readiness line"
for line in "[KIVO] Autostart registered" "[KIVO] Seeded built-in plugin: hello-plugin" \
            "[KIVO] Server index: $(windows_path "$install_dir")\\resources\\server-dist\\index.js" \
            "[SERVER] Wendra demo server listening on http://127.0.0.1:$port" \
            "[KIVO] Tray icon created successfully"; do
  has_line out "$line" || fail "missing line: $line"
done
! has_line err "[KIVO] ERROR" || fail "an error was reported"
curl -fsS "http://127.0.0.1:$port/" >/dev/null || fail "the backend does not answer on port $port"

wine reg query "$run_key" /v "Wendra Server" 2>/dev/null | grep -q 'wendra-server.exe"' ||
  fail "no quoted Run value"
for path in shared-workspace plugins/hello-plugin/index.js \
            plugins/hello-plugin/node_modules/tiny-greeting/index.js; do
  [[ -e $data_dir/$path ]] || fail "missing in the data area: $path"
done
# A windowed program's output reaches nobody: the log file keeps it.
wait_for 10 "the ready line in the log file" \
  grep -qF "[KIVO] Backend server is ready on port $port!" "$log_file"
head -n 1 "$log_file" | grep -q '^\[KIVO\] Wendra Server .* log, started ' ||
  fail "the log file's first line: $(head -n 1 "$log_file")"

tooltips=$(wine "$probe" tooltips 2>/dev/null | tr -d '\r')
expected_tip=$(printf '["Wendra Server\\nPort: %s\\n\\nClick to open"]' "$port")
[[ $tooltips == "$expected_tip" ]] || fail "tray tooltips: $tooltips"

# Explorer forgets every icon when it restarts, then broadcasts
# "TaskbarCreated"; the icon must come back with the same tooltip. The tray
# here lives in Wine's desktop process, so the probe does both in its place.
tooltips_are() {
  tooltips=$(wine "$probe" tooltips 2>/dev/null | tr -d '\r')
  [[ $tooltips == "$1" ]]
}
forgotten=$(wine "$probe" forget-icons 2>/dev/null | tr -d '\r')
[[ $forgotten == 1 ]] || fail "icons of the launcher deleted: $forgotten"
wait_for 30 "the icon to leave the tray" tooltips_are "[]"
[[ $(wine "$probe" taskbar-created 2>/dev/null | tr -d '\r') == true ]] ||
  fail "could not broadcast TaskbarCreated"
wait_for 30 "the icon to come back with its tooltip" tooltips_are "$expected_tip"

window=$(wine "$probe" window "Wendra Server" 2>/dev/null | tr -d '\r')
for field in "client_width 300" "client_height 200" "dpi 96" "visible False" "tool_window True" \
             "resizable True" "minimize_box True" "maximize_box True"; do
  [[ $(json_field "$window" "${field% *}") == "${field#* }" ]] || fail "window $field: $window"
done
x_window=$(launcher_x_window "Wendra Server")
[[ -n $x_window && $(x_map_state "$x_window") == IsUnMapped ]] || fail "the window is not hidden"
xprop -id "$x_window" _NET_WM_STATE | grep -q _NET_WM_STATE_SKIP_TASKBAR ||
  fail "the window would have a taskbar entry"
xprop -id "$x_window" _NET_WM_ICON | grep -q "Icon (32 x 32)" || fail "the window has no icon"

# The icon is the only one in Wine's own tray window, which Explorer maps
# when the first icon arrives.
tray_shown() {
  local id
  id=$(xdotool search --name '^Wine System Tray$' 2>/dev/null | head -n 1)
  [[ -n $id && $(x_map_state "$id") == IsViewable ]]
}
wait_for 30 "the tray window" tray_shown
tray=$(xdotool search --name '^Wine System Tray$' | head -n 1)
# Many users double-click a tray icon: that opens the backend once.
xdotool mousemove --window "$tray" 10 10 click --repeat 2 --delay 100 1
opened_times() {
  [[ -e $work/opened ]] && (($(grep -c "^http://localhost:$port/\?\$" "$work/opened") == $1))
}
wait_for 30 "the browser to be asked for the backend's address" opened_times 1

menu_shown() { [[ -n $(xdotool search --onlyvisible --class wendra-server.exe 2>/dev/null) ]]; }
# The menu's items, as the keyboard reaches them (the separator is skipped).
menu_keys() {
  case $1 in
    "Open in Browser") echo Down ;;
    "Show Logs") echo Down Down ;;
    "Restart Server") echo Down Down Down ;;
    "Start at Login") echo Down Down Down Down ;;
    "Quit Wendra Server") echo Down Down Down Down Down ;;
  esac
}
choose_in_menu() {
  xdotool mousemove --window "$tray" 10 10 click 3
  wait_for 30 "the tray menu" menu_shown
  # shellcheck disable=SC2046
  xdotool key $(menu_keys "$1") Return
}
# A second opening, asked for after the double-click: had the double-click
# opened twice, there would be three by now.
choose_in_menu "Open in Browser"
wait_for 30 "the menu's opening" opened_times 2
[[ $(wc -l <"$work/opened") -eq 2 ]] || fail "opened: $(cat "$work/opened")"
# Started again (from the Start menu, while the autostarted one runs): the
# start hands over and ends, the running launcher opens its address, and no
# second backend starts.
second_status=0
timeout 60 wine "$install_dir/wendra-server.exe" >"$work/second.out" 2>"$work/second.err" ||
  second_status=$?
((second_status == 0)) || fail "the second start ended with $second_status: $(cat "$work/second.err")"
[[ $(cat "$work/second.out") == "[KIVO] Starting Wendra Server Kivo App...
[KIVO] Wendra Server is already running (port $port); asked it to open" ]] ||
  fail "the second start said: $(cat "$work/second.out")"
wait_for 30 "the running launcher to open its address" opened_times 3
port_closed $((port + 1)) || fail "a second backend listens on port $((port + 1))"
choose_in_menu "Quit Wendra Server"
expect_exit 0
wait_for 30 "the backend to end" port_closed "$port"
# Wine delivers no console break, so the stop says so and kills at once;
# the launcher still ends only after the backend's exit line.
has_line err "[KIVO] Failed to ask the server sidecar to stop: console breaks are not delivered under Wine" ||
  fail "no line about the stop: $(cat "$work/err")"
has_line out "[KIVO] Server sidecar exited: { code: 1, signal: none }" ||
  fail "the launcher ended before the backend's exit line: $(tail -n 3 "$work/out")"

echo "== 3. a start that fails"
wine_reg delete "HKLM\\$runtime_key" /f
wine_reg add "HKCU\\$user_runtime_key" /v pv /t REG_SZ /d 120.0.2210.91 /f
# An installation folder every account may change (Wine shows the mode as
# the folder's access list): nothing is registered to start from it at
# logon.
chmod 0777 "$broken_dir"
start_launcher "$broken_dir"
message="Server entry point not found: $(windows_path "$broken_dir")\\resources\\server-dist\\index.js"
wait_for 60 "the end of setup" has_line out "[KIVO] Setup complete!"
has_line err "[KIVO] ERROR: $message" || fail "no error line"
broken_shown=$(windows_path "$broken_dir")
has_line err "[KIVO] Autostart not registered: other accounts can change \"${broken_shown//\\/\\\\}\", and with it what would run at your login" ||
  fail "no line about the open installation"
! has_line out "[KIVO] Autostart registered" || fail "autostart registered from an open folder"
! wine reg query "$run_key" /v "Wendra Server" 2>/dev/null | grep -qF "$(windows_path "$broken_dir")" ||
  fail "the Run value names the open folder"
wait_for 30 "the window with the failure" x_window_viewable "Error: $message"
x_window=$(launcher_x_window "Error: $message")
# WM_NAME is in the X server's Latin-1; the title as the program set it is
# the UTF-8 _NET_WM_NAME.
[[ $(xprop -id "$x_window" _NET_WM_NAME) == "_NET_WM_NAME(UTF8_STRING) = \"Error: ${message//\\/\\\\}\"" ]] ||
  fail "title: $(xprop -id "$x_window" _NET_WM_NAME)"
window=$(wine "$probe" window "Error: $message" 2>/dev/null | tr -d '\r')
[[ $(json_field "$window" visible) == True ]] || fail "window: $window"
[[ $(json_field "$window" text) == "web view unavailable: "* ]] || fail "window text: $window"
wine "$probe" close "Error: $message" >/dev/null 2>&1
expect_exit 0

echo "== 4. an exit request during the readiness wait"
# A backend that never listens: the wait would go on for 15 s. Closing the
# hidden window (what "End task" does) ends it at the next pause.
silent_dir="$work/Silent install"
cp -r "$staged" "$silent_dir"
printf 'setInterval(() => {}, 1000);\n' >"$silent_dir/resources/server-dist/index.js"
start_launcher "$silent_dir"
wait_for 60 "the readiness wait" has_line out "[KIVO]   Health check attempt 5/30"
[[ $(wine "$probe" close "Wendra Server" 2>/dev/null | tr -d '\r') == true ]] ||
  fail "no window to close"
asked=$(date +%s%N)
expect_exit 0
took_ms=$((($(date +%s%N) - asked) / 1000000))
((took_ms < 2000)) || fail "the launcher took $took_ms ms to end after the request"
has_line out "[KIVO] Setup stopped: the launcher is asked to exit" || fail "the setup went on"
! has_line out "[KIVO]   Health check attempt 10/30" || fail "the wait went on"
! has_line err "[KIVO] ERROR" || fail "an error was reported"

echo "== 5. a logoff"
# Windows may end the process as soon as WM_ENDSESSION has been handled: the
# backend must be stopped, and its exit line written, by then.
start_launcher "$install_dir"
wait_for 90 "the end of setup" has_line out "[KIVO] Setup complete!"
port=$(sed -n 's/^\[KIVO\] Backend server is ready on port \([0-9]*\)!$/\1/p' "$work/out")
[[ $(wine "$probe" end-session 2>/dev/null | tr -d '\r') == true ]] ||
  fail "the launcher did not let the session end"
has_line out "[KIVO] Server sidecar exited: { code: 1, signal: none }" ||
  fail "WM_ENDSESSION returned before the backend's stop: $(tail -n 3 "$work/out")"
port_closed "$port" || fail "the backend still listens on $port"
expect_exit 0

echo "== 6. the web view, through a stand-in for its loader"
# The double, in place of the real loader, plays a page in the launcher's
# web view and records what the launcher does, one line per event, in the
# trace. The installation is broken, so that the window is shown (with the
# failure) and its web view made.
web_dir="$work/Wéb view ü"
cp -r "$staged" "$web_dir"
cp "$webview2_double" "$web_dir/WebView2Loader.dll"
rm "$web_dir/resources/server-dist/index.js"
web_message="Server entry point not found: $(windows_path "$web_dir")\\resources\\server-dist\\index.js"
web_title="Error: $web_message"
trace=$work/webview_trace

start_with_double() {
  : >"$trace"
  WENDRA_WV2_DOUBLE_TRACE=$(windows_path "$trace") start_launcher "$web_dir"
}
in_trace() { grep -qxF -- "$1" "$trace"; }
# The number of the first line that is exactly this, or nothing.
trace_line() { grep -nxF -m 1 -- "$1" "$trace" | cut -d: -f1; }
has_reply() { grep -q "^reply .*\"id\":$1[,}]" "$trace"; }
# Whether the one reply to the page's call with this id is this JSON value,
# whatever the order of its keys.
replied() {
  /usr/bin/python3 - "$trace" "$1" "$2" <<'PY'
import json, sys
trace, call, expected = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
replies = [json.loads(line[len("reply "):]) for line in open(trace, encoding="utf-8")
           if line.startswith("reply ")]
sys.exit([reply for reply in replies if reply.get("id") == call] != [expected])
PY
}
window_text_is_failure() {
  local text
  text=$(json_field "$(wine "$probe" window "$web_title" 2>/dev/null | tr -d '\r')" text)
  [[ $text == "web view unavailable: "* && $text == *"$1"* ]]
}

start_with_double
wait_for 60 "the window with the failure" x_window_viewable "$web_title"
wait_for 30 "the replies to the page's calls" has_reply 2

local_app_data=$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')
# The start page as the repository has it, with the double's hash: FNV-1a.
read -r index_bytes index_fnv < <(/usr/bin/python3 -c '
import sys
body = open(sys.argv[1], "rb").read()
fnv = 0x811C9DC5
for byte in body:
    fnv = ((fnv ^ byte) * 0x01000193) & 0xFFFFFFFF
print(len(body), format(fnv, "08x"))' "$repository/src/index.html")
index_response="response kivo://localhost/index.html status=200 type=text/html; charset=utf-8"
# Its policy: its own inline script and style, by their SHA-256 hashes.
index_policy=$(/usr/bin/python3 -c '
import base64, hashlib, re, sys
page = open(sys.argv[1], "rb").read()
def sources(tag):
    found = re.findall(b"<" + tag + b">(.*?)</" + tag + b">", page, re.S)
    return " ".join("'"'"'sha256-" + base64.b64encode(hashlib.sha256(f).digest()).decode() + "'"'"'"
                    for f in found) or "'"'"'none'"'"'"
print("default-src '"'"'none'"'"'; script-src " + sources(b"script") + "; style-src " + sources(b"style") +
      "; base-uri '"'"'none'"'"'; form-action '"'"'none'"'"'; frame-ancestors '"'"'none'"'"'")' "$repository/src/index.html")
for line in "create-environment user-data=$local_app_data\\dev.wendra.server" \
            "option extensions=0" "controller-options private=0" "allow-external-drop=0" \
            "setting IsZoomControlEnabled=0" "setting AreBrowserAcceleratorKeysEnabled=0" \
            "setting IsGeneralAutofillEnabled=1" "setting AreDevToolsEnabled=0" \
            "setting IsScriptEnabled=1" "setting IsWebMessageEnabled=1" \
            "filter kivo://localhost/* context=0" add-script "add-script-defines-kivo=1" \
            "navigate kivo://localhost/index.html" \
            "$index_response bytes=$index_bytes fnv=$index_fnv content=stream policy=$index_policy"; do
  in_trace "$line" || fail "not in the trace: $line"$'\n'"$(cat "$trace")"
done
# The page's own POSTs carry an Origin header: its origin must be allowed.
in_trace "option scheme=kivo secure=1 authority=1 origins=kivo://localhost" ||
  fail "no kivo scheme allowing its own origin: $(cat "$trace")"
# A 404 has no body, and so no stream (one over no bytes may be refused);
# like every local answer it carries a policy, one that allows nothing.
grep -q "^response kivo://localhost/no-such-file.js status=404 .* content=none policy=default-src 'none'\$" "$trace" ||
  fail "a missing page is not 404 without content, under a policy: $(grep '^response' "$trace")"
# Added before the first navigation, the bridge's script runs in the first
# document too.
(($(trace_line add-script) < $(trace_line "navigate kivo://localhost/index.html"))) ||
  fail "the script was added after the navigation: $(cat "$trace")"
# Calls the runtime would refuse, or that the double does not know and so
# cannot show the runtime's answer to.
! grep -E '^(wrong-thread|not-sta|after-close|unimplemented|remove-unknown) ' "$trace" ||
  fail "calls the runtime would refuse"
replied 1 '{"id":1,"ok":true,"value":{"state":"failed","message":"'"${web_message//\\/\\\\}"'"}}' ||
  fail "reply to the start page: $(grep '^reply ' "$trace")"
# The page stays in its local origin and opens no window: the link to
# another origin is cancelled, the window asked for handled without one, and
# the call comes from the start page still.
for line in "navigation-cancelled http://127.0.0.1:3001/" new-window-handled; do
  in_trace "$line" || fail "not in the trace: $line"$'\n'"$(cat "$trace")"
done
! in_trace "page-navigated http://127.0.0.1:3001/" || fail "the page left its origin"
replied 2 '{"id":2,"ok":true,"value":{"state":"failed","message":"'"${web_message//\\/\\\\}"'"}}' ||
  fail "reply to the start page's second call: $(grep '^reply ' "$trace")"

# The page follows the window's client area.
before=$(wc -l <"$trace")
[[ $(wine "$probe" resize "$web_title" 700 500 2>/dev/null | tr -d '\r') == true ]] ||
  fail "could not resize the window"
window=$(wine "$probe" window "$web_title" 2>/dev/null | tr -d '\r')
new_bounds="bounds 0 0 $(json_field "$window" client_width) $(json_field "$window" client_height)"
resized() { tail -n "+$((before + 1))" "$trace" | grep -qxF -- "$new_bounds"; }
wait_for 30 "the web view to take the new size ($new_bounds)" resized

# Closed, the window lets go of the web view: every handler removed, then
# the controller closed, and no object of the runtime left held.
wine "$probe" close "$web_title" >/dev/null 2>&1
expect_exit 0
for event in $(sed -n 's/^add //p' "$trace" | sort -u); do
  (($(grep -cxF "add $event" "$trace") == $(grep -cxF "remove $event" "$trace"))) ||
    fail "the handler of $event was not removed: $(cat "$trace")"
done
in_trace controller-close || fail "the controller was not closed: $(cat "$trace")"
last_removal=$(grep -n '^remove ' "$trace" | tail -n 1 | cut -d: -f1)
((${last_removal:-0} < $(trace_line controller-close))) ||
  fail "handlers removed after the close: $(cat "$trace")"
[[ $(tail -n 1 "$trace") == released-all ]] ||
  fail "objects of the runtime still held: $(tail -n 5 "$trace")"

# The runtime's browser process ends: the old web view is let go of, a new
# one is made in a new environment, and the page comes back in it.
WENDRA_WV2_DOUBLE_PROCESS_FAILED=browser-exited start_with_double
wait_for 60 "the window with the failure" x_window_viewable "$web_title"
made_again() { (($(grep -c '^create-environment ' "$trace") == 2)) && has_reply 2; }
wait_for 30 "the web view to be made again" made_again
second_environment=$(grep -n '^create-environment ' "$trace" | sed -n 2p | cut -d: -f1)
(($(trace_line controller-close) < second_environment)) ||
  fail "a new web view before the old one was closed: $(cat "$trace")"
(($(grep -cxF "navigate kivo://localhost/index.html" "$trace") == 2)) ||
  fail "the page was not shown again: $(cat "$trace")"
wine "$probe" close "$web_title" >/dev/null 2>&1
expect_exit 0
[[ $(tail -n 1 "$trace") == released-all ]] ||
  fail "objects of the runtime still held: $(tail -n 5 "$trace")"

# A renderer reported unresponsive once, which then answers, is left as it
# is; one reported unresponsive twice in a row is reloaded, once.
WENDRA_WV2_DOUBLE_PROCESS_FAILED=unresponsive start_with_double
wait_for 60 "the window with the failure" x_window_viewable "$web_title"
wait_for 30 "the replies to the page's calls" has_reply 2
(($(grep -cx reload "$trace") == 1)) || fail "reloads: $(grep -c reload "$trace"): $(cat "$trace")"
last_report=$(grep -n '^process-failed ' "$trace" | tail -n 1 | cut -d: -f1)
(($(trace_line reload) > last_report)) || fail "reloaded before it stayed unresponsive: $(cat "$trace")"
wine "$probe" close "$web_title" >/dev/null 2>&1
expect_exit 0

# A runtime that cannot start: the window says why, and closes as usual.
WENDRA_WV2_DOUBLE_FAIL=environment start_with_double
wait_for 60 "the window with the failure" x_window_viewable "$web_title"
wait_for 30 "the web view's failure in the window" window_text_is_failure 0x80070002
! in_trace create-controller || fail "a controller was asked of no environment"
wine "$probe" close "$web_title" >/dev/null 2>&1
expect_exit 0

echo "== 7. the tray's restart, and a backend that dies"
start_launcher "$install_dir"
wait_for 90 "the end of setup" has_line out "[KIVO] Setup complete!"
port=$(sed -n 's/^\[KIVO\] Backend server is ready on port \([0-9]*\)!$/\1/p' "$work/out")
expected_tip=$(printf '["Wendra Server\\nPort: %s\\n\\nClick to open"]' "$port")
wait_for 30 "the tray window" tray_shown
tray=$(xdotool search --name '^Wine System Tray$' | head -n 1)
# "Restart Server": a new backend on the same port, the tooltip as before.
choose_in_menu "Restart Server"
restarted() { (($(grep -cF "[KIVO] Backend server is ready on port $port!" "$work/out") == 2)); }
wait_for 60 "the restarted backend" restarted
wait_for 30 "the tooltip of the restarted backend" tooltips_are "$expected_tip"
curl -fsS "http://127.0.0.1:$port/" >/dev/null || fail "the restarted backend does not answer"
choose_in_menu "Quit Wendra Server"
expect_exit 0

# A backend that crashes is started again on its port, and the tooltip comes
# back to it. (Wine reports a process killed from outside as ended with
# status 0, a backend's own decision; so this one ends itself, with 1.) It
# has started a process that shares its standard streams and outlives it
# (detached: Node ends the others with itself), which must not keep its end
# from being seen.
crash_dir="$work/Crashing install"
cp -r "$staged" "$crash_dir"
cat >"$crash_dir/resources/server-dist/index.js" <<'JS'
require('child_process').spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'],
                               { stdio: 'inherit', detached: true });
require('http').createServer((q, s) => {
  s.end('ok');
  if (q.url === '/crash') setTimeout(() => process.exit(1), 50);
}).listen(Number(process.env.PORT), '127.0.0.1');
JS
start_launcher "$crash_dir"
wait_for 90 "the end of setup" has_line out "[KIVO] Setup complete!"
port=$(sed -n 's/^\[KIVO\] Backend server is ready on port \([0-9]*\)!$/\1/p' "$work/out")
expected_tip=$(printf '["Wendra Server\\nPort: %s\\n\\nClick to open"]' "$port")
wait_for 30 "the tray window" tray_shown
tray=$(xdotool search --name '^Wine System Tray$' | head -n 1)
curl -fsS "http://127.0.0.1:$port/crash" >/dev/null || fail "the backend does not answer"
wait_for 30 "the crash to be told" has_line err \
  "[KIVO] Backend server ended unexpectedly (exit code 1); starting it again in 1 s (attempt 2 of 5)"
crash_restarted() { (($(grep -cF "[KIVO] Backend server is ready on port $port!" "$work/out") == 2)); }
wait_for 60 "the crashed backend to come back" crash_restarted
wait_for 30 "the tooltip of the backend started again" tooltips_are "$expected_tip"
curl -fsS "http://127.0.0.1:$port/" >/dev/null || fail "the backend started again does not answer"
# With the tray there, closing the log window only hides it.
choose_in_menu "Show Logs"
wait_for 30 "the log window" x_window_viewable "Wendra Server"
[[ $(wine "$probe" close "Wendra Server" 2>/dev/null | tr -d '\r') == true ]] || fail "no window to close"
log_window_hidden() { ! x_window_viewable "Wendra Server"; }
wait_for 30 "the log window to hide" log_window_hidden
! launcher_ended || fail "closing the log window ended the launcher"
choose_in_menu "Quit Wendra Server"
expect_exit 0

echo "== 8. the tray at logon, and Show Logs on a minimized window"
# At logon Explorer may be too busy to answer the launcher's add in time,
# and take the icon all the same: a second add is then refused. Here the
# probe puts an icon under the launcher's window and number first. The icon
# there is the launcher's: it shows the launcher's tooltip, and it goes when
# the launcher ends.
start_launcher "$install_dir"
[[ $(wine "$probe" claim-icon 2>/dev/null | tr -d '\r') == true ]] || fail "could not claim the icon"
wait_for 90 "the end of setup" has_line out "[KIVO] Setup complete!"
port=$(sed -n 's/^\[KIVO\] Backend server is ready on port \([0-9]*\)!$/\1/p' "$work/out")
expected_tip=$(printf '["Wendra Server\\nPort: %s\\n\\nClick to open"]' "$port")
wait_for 30 "the icon taken at the add to be the launcher's" tooltips_are "$expected_tip"
! has_line err "the notification area refused the icon" || fail "an icon that is there was told refused"
wait_for 30 "the tray window" tray_shown
tray=$(xdotool search --name '^Wine System Tray$' | head -n 1)
choose_in_menu "Quit Wendra Server"
expect_exit 0
wait_for 30 "the icon to go with the launcher" tooltips_are "[]"

# Or the notification area is not there yet, and refuses the add (and the
# modify after it): the launcher says so and offers the icon again.
wine "$probe" refuse-tray 2 >"$work/refusing" 2>/dev/null &
refuser=$!
refusing() { grep -qx true <(tr -d '\r' <"$work/refusing"); }
wait_for 30 "the refusing notification area" refusing
start_launcher "$install_dir"
wait_for 90 "the end of setup" has_line out "[KIVO] Setup complete!"
port=$(sed -n 's/^\[KIVO\] Backend server is ready on port \([0-9]*\)!$/\1/p' "$work/out")
expected_tip=$(printf '["Wendra Server\\nPort: %s\\n\\nClick to open"]' "$port")
has_line err "the notification area refused the icon" || fail "the refusal was not told"
wait "$refuser" || true
[[ $(tr -d '\r' <"$work/refusing" | tail -n 1) == 2 ]] || fail "refused: $(cat "$work/refusing")"
wait_for 30 "the refused icon to be offered again" tooltips_are "$expected_tip"
wait_for 30 "the tray window" tray_shown
tray=$(xdotool search --name '^Wine System Tray$' | head -n 1)
# The log window is a tool window, without a taskbar button: minimized, it
# could only come back through Show Logs.
window_field_is() {
  [[ $(json_field "$(wine "$probe" window "Wendra Server" 2>/dev/null | tr -d '\r')" "$1") == "$2" ]]
}
choose_in_menu "Show Logs"
wait_for 30 "the log window" window_field_is visible True
# Shown to be read: about 25 lines of the log.
window_field_is client_width 760 && window_field_is client_height 520 ||
  fail "the log window is not at its reading size: $(wine "$probe" window "Wendra Server" 2>/dev/null)"
[[ $(wine "$probe" minimize "Wendra Server" 2>/dev/null | tr -d '\r') == true ]] ||
  fail "could not minimize the log window"
choose_in_menu "Show Logs"
wait_for 30 "the log window to be restored" window_field_is iconic False
window_field_is visible True || fail "the restored log window is hidden"
window_field_is client_width 760 || fail "the restored log window changed its size"
# The icon was wished for, though refused at first: closing the log window
# hides it rather than ending the launcher.
[[ $(wine "$probe" close "Wendra Server" 2>/dev/null | tr -d '\r') == true ]] || fail "no window to close"
wait_for 30 "the log window to hide" window_field_is visible False
! launcher_ended || fail "closing the log window ended the launcher"
choose_in_menu "Quit Wendra Server"
expect_exit 0

echo "== 9. a backend slower than the readiness wait"
slow_dir="$work/Slow install"
cp -r "$staged" "$slow_dir"
cat >"$slow_dir/resources/server-dist/index.js" <<'JS'
setTimeout(() => require('http').createServer((q, s) => s.end('ok'))
  .listen(Number(process.env.PORT), '127.0.0.1', () => console.log('listening')), 20000);
JS
start_launcher "$slow_dir"
wait_for 90 "the end of setup" has_line out "[KIVO] Setup complete!"
failure=$(sed -n 's/^\[KIVO\] ERROR: \(Backend server failed to start after 30 seconds on port [0-9]*\)$/\1/p' \
            "$work/err")
[[ -n $failure ]] || fail "no failed wait: $(cat "$work/err")"
port=${failure##* }
! has_line out "[KIVO] Tray icon created successfully" || fail "an icon before the backend is ready"
wait_for 30 "the window with the failure" x_window_viewable "Error: $failure"
wait_for 60 "the ready line after the wait" has_line out \
  "[KIVO] Backend server is ready on port $port (after the wait)"
has_line out "[SERVER] listening" || fail "ready before the backend listened"
expected_tip=$(printf '["Wendra Server\\nPort: %s\\n\\nClick to open"]' "$port")
wait_for 30 "the tray icon of the backend ready after the wait" tooltips_are "$expected_tip"
wait_for 30 "the window's own title" x_window_viewable "Wendra Server"
curl -fsS "http://127.0.0.1:$port/" >/dev/null || fail "the backend does not answer"
# The user closes the window; with the icon there, that only hides it.
[[ $(wine "$probe" close "Wendra Server" 2>/dev/null | tr -d '\r') == true ]] || fail "no window to close"
wait_for 30 "the window to hide" window_field_is visible False
! launcher_ended || fail "closing the window ended the launcher"
wait_for 30 "the tray window" tray_shown
tray=$(xdotool search --name '^Wine System Tray$' | head -n 1)
choose_in_menu "Quit Wendra Server"
expect_exit 0

echo "PASS"
