#!/usr/bin/env bash
# The Debian package that ./dev.sh package builds into the build directory:
#   deb_package_test.sh checks <build dir>   what Debian's checkers say of it
#   deb_package_test.sh install <build dir>  installed, run, then purged (root only)
#   deb_package_test.sh upgrade <build dir>  installed, run, upgraded under the running
#                                            launcher to build/next-version's, then purged
set -euo pipefail

mode=${1:?usage: deb_package_test.sh checks|install <build dir>}
build=${2:?usage: deb_package_test.sh checks|install <build dir>}
# CTest's SKIP_RETURN_CODE for this test.
SKIP=77
# Debian's own Python, where python3-gi puts GLib's bindings; another
# python3 may come first on PATH.
PYTHON=/usr/bin/python3
IDENTIFIER=dev.wendra.server

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# build-deb.sh leaves exactly one package of each name.
debs=("$build"/wendra-server_*.deb)
dbgsym_debs=("$build"/wendra-server-dbgsym_*.deb)
deb=${debs[0]}
[[ ${#debs[@]} -eq 1 && -e $deb && -e ${dbgsym_debs[0]} ]] ||
  fail "no package in $build: ./dev.sh package builds it"
work=

# Lintian with no error and no warning (each override in
# packaging/linux/debian/wendra-server.lintian-overrides says why), the menu
# entry and the AppStream data as the package holds them, and the
# dependencies the package computes.
run_checks() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # Its information tags are shown too, for the record.
  local said status=0
  said=$(lintian --fail-on error,warning --display-info "$deb" "${dbgsym_debs[0]}" 2>&1) ||
    status=$?
  echo "lintian:"
  grep -v "running with root privileges" <<<"$said" || true
  ((status == 0)) || fail "lintian finds errors or warnings (above)"

  dpkg-deb -x "$deb" "$work/root"
  validate_entry "$work/root/usr/share/applications/$IDENTIFIER.desktop"
  appstreamcli validate --no-net --strict "$work/root/usr/share/metainfo/$IDENTIFIER.metainfo.xml" ||
    fail "appstreamcli validate (above)"

  # The Node dependency is the backend's own declaration; the libraries
  # include the web view module's, which the launcher loads only at run time.
  local depends node
  depends=$(dpkg-deb -f "$deb" Depends)
  node=$("$PYTHON" -c 'import json, sys; print(json.load(open(sys.argv[1]))["engines"]["node"])' \
           "$work/root/usr/lib/wendra-server/resources/server-dist/package.json")
  [[ ", $depends," == *", nodejs (>= ${node#>=})," ]] ||
    fail "Depends does not ask for the backend's Node ($node): $depends"
  [[ $depends == *libwebkit2gtk-4.1-0* && $depends == *libgtk-3-0* ]] ||
    fail "Depends lacks the launcher's or its web view module's libraries: $depends"
  # The page's heading has an emoji, which most desktops cannot draw
  # without a colour emoji font.
  [[ $(dpkg-deb -f "$deb" Recommends) == *fonts-noto-color-emoji* ]] ||
    fail "Recommends lacks the emoji font: $(dpkg-deb -f "$deb" Recommends)"
  echo "1 passed, 0 failed"
}

# desktop-file-validate with nothing to say.
validate_entry() {
  local said
  said=$(desktop-file-validate "$1" 2>&1) && [[ -z $said ]] || fail "desktop-file-validate $1: $said"
}

# The autostart entry as GLib reads it:
#   check_autostart_entry runs <entry> <program> <menu entry>
#     GDesktopAppInfo accepts the entry, which runs exactly <program> and
#     names it in TryExec, with the menu entry's name and icon;
#   check_autostart_entry skipped <entry>
#     GDesktopAppInfo refuses the entry, as desktops skip it.
check_autostart_entry() {
  "$PYTHON" - "$@" <<'EOF'
import sys
from gi.repository import Gio, GLib

def keys_of(path):
    keys = GLib.KeyFile()
    keys.load_from_file(path, GLib.KeyFileFlags.NONE)
    def value(key):
        try:
            return keys.get_string("Desktop Entry", key)
        except GLib.Error:  # no such key
            return None
    return {k: value(k) for k in ("Name", "Icon", "TryExec")}

def accepted(path):
    try:
        return Gio.DesktopAppInfo.new_from_filename(path)
    except TypeError:  # the constructor returned NULL
        return None

mode, entry = sys.argv[1:3]
info = accepted(entry)
if mode == "skipped":
    sys.exit(f"GLib still accepts {entry}" if info else 0)
program, menu = sys.argv[3:5]
if info is None:
    sys.exit(f"GLib refuses {entry}")
command = GLib.shell_parse_argv(info.get_commandline())[1]
keys, menu_keys = keys_of(entry), keys_of(menu)
problems = []
if command != [program]:
    problems.append(f"it runs {command}, not {program}")
if keys["TryExec"] != program:
    problems.append(f"its TryExec is {keys['TryExec']!r}")
for key in ("Name", "Icon"):
    if keys[key] != menu_keys[key]:
        problems.append(f"its {key} is {keys[key]!r}, the menu entry's {menu_keys[key]!r}")
sys.exit(f"{entry}: " + "; ".join(problems) if problems else 0)
EOF
}

installed=no
group=

# apt-get waits for another package manager's lock rather than failing on it.
APT_GET=(apt-get -o DPkg::Lock::Timeout=600)

purge() {
  DEBIAN_FRONTEND=noninteractive "${APT_GET[@]}" purge -y -q "$@" >"$work/apt.log" 2>&1
}

cleanup_install() {
  set +e
  if [[ -n $group ]]; then
    kill -KILL -- "-$group" 2>/dev/null
  fi
  # The machine as it was: the package is never left installed.
  if [[ $installed == yes ]]; then
    purge wendra-server
  fi
  rm -rf "$work"
}

# Waits up to `seconds` for `condition` (a command) to hold.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

ready_line() { grep -q "Backend server is ready on port" "$work/run.log" 2>/dev/null; }
# The process started in the background, not its group: right after the
# start, setsid may not have made the group yet.
launcher_gone() { ! kill -0 "$group" 2>/dev/null; }
ready_or_gone() { ready_line || launcher_gone; }

# Skips the test where it cannot install the package, and fails it where the
# package is installed already (the test would remove the machine's own).
may_install() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: installing the package needs root (CI runs as root)"
    exit "$SKIP"
  fi
  if dpkg-query -W -f='${Status}' wendra-server 2>/dev/null | grep -q "installed"; then
    fail "wendra-server is installed on this machine already; the test would remove it" \
         "(apt-get purge wendra-server, then run the test again)"
  fi
}

# The package installed as users install it, the launcher started from
# /usr/bin under a virtual display and a session bus with a fresh home, then
# the package purged: every file gone, and the autostart entry the launcher
# left in the home skipped rather than run.
run_install() {
  may_install
  work=$(mktemp -d)
  trap cleanup_install EXIT
  install_package "$deb"
  local files
  files=$(dpkg-query -L wendra-server)
  local menu=/usr/share/applications/$IDENTIFIER.desktop
  validate_entry "$menu"

  local home=$work/home
  mkdir -p "$home"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME \
      -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME HOME="$home" \
    setsid xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- /usr/bin/wendra-server \
      >"$work/run.log" 2>&1 &
  group=$!
  wait_for 60 ready_or_gone && ready_line ||
    fail "the launcher did not report a ready backend: $(cat "$work/run.log")"
  local port
  port=$(sed -n 's/.*Backend server is ready on port \([0-9]*\)!.*/\1/p' "$work/run.log" | head -n 1)
  local page
  page=$(curl -sf --max-time 5 "http://127.0.0.1:$port/") || fail "nothing answers on port $port"
  [[ $page == *"Wendra demo server"* && $page == *hello-plugin* ]] ||
    fail "the answer on port $port is not the demo server's with its plugin: $page"
  grep -qF "Server index: /usr/lib/wendra-server/resources/server-dist/index.js" "$work/run.log" ||
    fail "the launcher did not find its files beside its real path: $(cat "$work/run.log")"

  local log=$home/.local/state/$IDENTIFIER/logs/wendra-server.log
  wait_for 5 grep -qF "Backend server is ready on port $port" "$log" ||
    fail "the log file $log lacks the ready line: $(cat "$log" 2>&1)"

  local autostart=$home/.config/autostart/$IDENTIFIER.desktop
  local program=/usr/lib/wendra-server/wendra-server
  [[ -f $autostart ]] || fail "no autostart entry in $autostart"
  check_autostart_entry runs "$autostart" "$program" "$menu" || fail "the autostart entry (above)"

  # The launcher alone, so that xvfb-run ends after it and cleans up.
  local launcher
  launcher=$(pgrep -g "$group" -x wendra-server) || fail "the launcher is not running"
  kill -TERM "$launcher"
  wait_for 20 launcher_gone || fail "the launcher did not end on SIGTERM"
  group=
  ! curl -sf --max-time 2 "http://127.0.0.1:$port/" >/dev/null || fail "the backend outlived the launcher"

  purge wendra-server || fail "apt-get purge: $(cat "$work/apt.log")"
  installed=no
  # What is left of the package's list may only be directories that other
  # packages share (/usr/share/icons/hicolor/48x48/apps, ...).
  local path left=()
  while IFS= read -r path; do
    [[ $path != /. ]] || continue
    [[ -e $path || -L $path ]] || continue
    [[ -d $path && ! -L $path ]] && dpkg-query -S "$path" >/dev/null 2>&1 && continue
    left+=("$path")
  done <<<"$files"
  ((${#left[@]} == 0)) || fail "apt-get purge left ${left[*]}"

  # The entry stays in the home, where no package may reach; with its
  # program gone, GLib (as every desktop, by TryExec) skips it.
  [[ -f $autostart && ! -e $program ]] || fail "the autostart entry or the program is not as expected"
  check_autostart_entry skipped "$autostart" || fail "the autostart entry (above)"
  echo "1 passed, 0 failed"
}

# The successor a launcher started after an upgrade: the holder of the data
# area's lock, in a session of its own.
successor=
stop_successor() {
  if [[ -n $successor ]] && kill -TERM "$successor" 2>/dev/null; then
    wait_for 20 successor_gone || kill -KILL "$successor" 2>/dev/null
  fi
  successor=
}
successor_gone() { ! kill -0 "$successor" 2>/dev/null; }

cleanup_upgrade() {
  set +e
  stop_successor
  cleanup_install
}

# Installs the package file $1 as users do. What it depends on and
# recommends `./dev.sh test` installed before the tests: apt's plan, asked
# first, installs the package alone, so that the test neither downloads nor
# installs anything else.
install_package() {
  local package plan others
  package=$(realpath "$1")
  plan=$("${APT_GET[@]}" install -s -q "$package" 2>&1) || fail "apt-get install -s: $plan"
  others=$(awk '$1 == "Inst" && $2 != "wendra-server" { print $2 }' <<<"$plan")
  [[ -z $others ]] ||
    fail "installing the package would bring in $(echo $others), which ./dev.sh test installs first"
  installed=yes
  DEBIAN_FRONTEND=noninteractive "${APT_GET[@]}" install -y -q "$package" >"$work/install.log" 2>&1 ||
    fail "apt-get install: $(cat "$work/install.log")"
}

ready_lines() { grep -c "Backend server is ready on port" "$work/run.log" 2>/dev/null || true; }
# A process that has ended but is not reaped yet (its parent here is the
# session's sleep) is gone too.
running() { [[ -e /proc/$1/stat && $(cut -d ' ' -f 3 "/proc/$1/stat") != Z ]]; }
came_back() { [[ $(ready_lines) -ge 2 ]] && grep -q "Setup complete" <(sed -n '/was updated to version/,$p' "$work/run.log"); }

# An upgrade under a running launcher, as apt does it on every machine with
# the launcher started at login: this version installed and started, then
# the next one (./dev.sh package-next) installed over it. Afterwards the
# launcher that runs is the next version's, on the same port, and the
# backend of the version before stopped cleanly (its stop record is there).
run_upgrade() {
  may_install
  local next=("$build"/next-version/wendra-server_*.deb)
  [[ -e ${next[0]} ]] ||
    fail "no package of the next version in $build/next-version: ./dev.sh package-next builds it"
  work=$(mktemp -d)
  trap cleanup_upgrade EXIT
  install_package "$deb"
  local version next_version
  version=$(dpkg-query -W -f='${Version}' wendra-server)
  next_version=$(dpkg-deb -f "${next[0]}" Version)

  # The session (its display and bus) outlives the first launcher, as a
  # desktop session does.
  local home=$work/home
  mkdir -p "$home"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME \
      -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME HOME="$home" \
    setsid xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
      sh -c '/usr/bin/wendra-server >"$1" 2>&1 & exec sleep infinity' sh "$work/run.log" &
  group=$!
  wait_for 60 ready_line || fail "the launcher did not report a ready backend: $(cat "$work/run.log")"
  local port first
  port=$(sed -n 's/.*Backend server is ready on port \([0-9]*\)!.*/\1/p' "$work/run.log" | head -n 1)
  first=$(pgrep -g "$group" -x wendra-server) || fail "the launcher is not running"

  install_package "${next[0]}"
  wait_for 60 came_back ||
    fail "the launcher did not come back after the upgrade to $next_version: $(cat "$work/run.log")"
  successor=$(cat "$home/.local/share/$IDENTIFIER/launcher.lock")
  ! running "$first" || fail "the launcher of $version (pid $first) still runs"
  [[ $(readlink "/proc/$successor/exe") == /usr/lib/wendra-server/wendra-server ]] ||
    fail "the running launcher (pid $successor) is not the installed file: $(readlink "/proc/$successor/exe")"
  local log=$home/.local/state/$IDENTIFIER/logs/wendra-server.log
  [[ $(head -n 1 "$log") == "[KIVO] Wendra Server ${next_version%-*} log, started "* ]] ||
    fail "the running launcher's log is not the next version's: $(head -n 1 "$log")"
  grep -q "was updated to version ${next_version%-*}: stopping the server" "$work/run.log" ||
    fail "the launcher of $version did not say why it restarted: $(cat "$work/run.log")"
  [[ $(sed -n 's/.*Backend server is ready on port \([0-9]*\)!.*/\1/p' "$work/run.log" | tail -n 1) == "$port" ]] ||
    fail "the next version's backend is not on port $port: $(cat "$work/run.log")"
  curl -sf --max-time 5 "http://127.0.0.1:$port/" | grep -q "Wendra demo server" ||
    fail "nothing answers on port $port after the upgrade"
  local stopped=$home/.local/share/$IDENTIFIER/shared-workspace/demo-server-stopped.json
  grep -q '"signal":"SIGTERM"' "$stopped" ||
    fail "the backend of $version did not stop cleanly: $(cat "$stopped" 2>&1)"
  [[ $(pgrep -c -f /usr/lib/wendra-server/resources/server-dist/index.js) -eq 1 ]] ||
    fail "not exactly one backend runs: $(pgrep -a -f /usr/lib/wendra-server/resources/server-dist/index.js)"

  stop_successor
  purge wendra-server || fail "apt-get purge: $(cat "$work/apt.log")"
  installed=no
  echo "1 passed, 0 failed"
}

case $mode in
  checks) run_checks ;;
  install) run_install ;;
  upgrade) run_upgrade ;;
  *) fail "unknown mode $mode" ;;
esac
