# What the Windows end-to-end tests under Wine share; sourced. It makes the
# scratch directory `work`, removed at the end with any launcher still
# running (`launcher_pid`, "" when none runs).

# Not below /tmp: Wine shows the sticky directory as one everyone may
# change, and the launcher registers no autostart from an installation
# others can change.
mkdir -p "$HOME/.cache"
work=$(mktemp -d "$HOME/.cache/wendra-wine.XXXXXX")
launcher_pid=""
cleanup() {
  if [[ -n $launcher_pid ]]; then kill "$launcher_pid" 2>/dev/null || true; fi
  rm -rf "$work" || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for stream in out err; do
    [[ -e $work/$stream ]] && { echo "--- launcher std$stream:" >&2; cat "$work/$stream" >&2; }
  done
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/wait_for.sh"

has_line() { grep -qF -- "$2" "$work/$1"; }
launcher_ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }
port_closed() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wine_reg() { wine reg "$@" >/dev/null 2>&1; }

# The Windows form of a host path, as Wine shows the host's root: drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

start_launcher() {
  : >"$work/out"
  : >"$work/err"
  wine "$1/wendra-server.exe" >"$work/out" 2>"$work/err" &
  launcher_pid=$!
}

# Waits for the launcher's end and checks its exit status.
expect_exit() {
  local expected=$1 status=0
  wait_for 30 "the launcher to end" launcher_ended
  wait "$launcher_pid" || status=$?
  launcher_pid=""
  ((status == expected)) || fail "the launcher ended with status $status, not $expected"
}
