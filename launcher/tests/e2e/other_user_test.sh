#!/usr/bin/env bash
# The launcher run by an ordinary user whose home is open to every account
# (0755, the default on many systems): another user of the machine can look
# into the home, but not into the data the launcher made there.
#   other_user_test.sh <launcher> <web view module>
# Needs root, to add two scratch users of its own (removed at the end; the
# session bus will not start for a user the password database lacks); it
# skips otherwise.
set -euo pipefail

launcher=${1:?usage: other_user_test.sh <launcher> <web view module>}
module=${2:?usage: other_user_test.sh <launcher> <web view module>}
# CTest's SKIP_RETURN_CODE for this test.
SKIP=77
OWNER=wendra-e2e-owner
OTHER=wendra-e2e-other

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ((EUID != 0)) || ! command -v setpriv useradd userdel >/dev/null; then
  echo "SKIP: acting as other users needs root, setpriv and useradd"
  exit $SKIP
fi
added=()
remove_users() {
  local user
  for user in "${added[@]}"; do userdel "$user" 2>/dev/null || true; done
}
as_user() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
}

work=$(mktemp -d)
launcher_pid=
cleanup() {
  if [[ -n $launcher_pid ]]; then
    kill -TERM -- "-$launcher_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 -- "-$launcher_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$launcher_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  remove_users
}
trap cleanup EXIT
for user in $OWNER $OTHER; do
  # One left by a run that was killed is used again.
  getent passwd $user >/dev/null && continue
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin $user || fail "cannot add the user $user"
  added+=("$user")
done

chmod 0755 "$work"

install=$work/install
mkdir -p "$install/resources/server-dist"
cp "$launcher" "$install/wendra-server"
cp "$module" "$install/"
ln -s "$(command -v node)" "$install/node"
cat >"$install/resources/server-dist/index.js" <<'EOF'
require('node:net').createServer().listen(Number(process.env.PORT), '127.0.0.1');
EOF
home=$work/home
mkdir -m 0755 "$home"
chown $OWNER:$OWNER "$home"

# A session of the owner's own, as a logon gives it: display, bus, umask.
# The sanitizers' settings go along, when the launcher is built with them.
session_env=(PATH="$PATH" HOME="$home" LANG=C.UTF-8)
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  [[ -n ${!name:-} ]] && session_env+=("$name=${!name}")
done
setsid env -i "${session_env[@]}" \
  setpriv --reuid=$OWNER --regid=$OWNER --clear-groups -- \
  sh -c 'umask 022; cd "$HOME" && exec xvfb-run -a -s "-screen 0 800x600x24" dbus-run-session -- "$0"' \
  "$install/wendra-server" >"$work/out" 2>&1 &
launcher_pid=$!

for _ in $(seq 600); do
  grep -qxF '[KIVO] Setup complete!' "$work/out" && break
  kill -0 $launcher_pid 2>/dev/null || break
  sleep 0.1
done
grep -qxF '[KIVO] Backend server is ready on port 3001!' "$work/out" ||
  grep -qF '[KIVO] Backend server is ready on port' "$work/out" ||
  fail "the launcher did not come up as user $OWNER:
$(cat "$work/out")"

data=$home/.local/share/dev.wendra.server
as_user $OWNER ls "$data" >/dev/null || fail "the owner cannot list $data"
as_user $OTHER ls "$home" >/dev/null || fail "the home is not open to others, so this proves nothing"
if said=$(as_user $OTHER ls "$data" 2>&1); then
  fail "user $OTHER can list $data: $said"
fi
[[ $said == *"Permission denied"* ]] || fail "unexpected refusal: $said"
for dir in .local .local/share .config .local/state .cache; do
  [[ -d $home/$dir ]] || continue
  if as_user $OTHER ls "$home/$dir" >/dev/null 2>&1; then
    fail "user $OTHER can list $home/$dir"
  fi
done
echo "user $OTHER: $said"
echo "PASS: the data of user $OWNER is closed to user $OTHER"
