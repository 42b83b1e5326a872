#!/usr/bin/env bash
# The order of dev.sh's first steps, on a machine that has nothing yet: apt
# is played by stand-ins on PATH (a dpkg-query that knows no package, an
# apt-get that records its calls and fails to install), so the test installs
# nothing and holds alike on a new machine and on one that has everything.
#  - Without the .NET SDK, every command that needs it says so first, with how
#    to get it, and neither installs nor builds anything.
#  - `dev.sh test` installs what every one of its stages needs before anything
#    else, in one call, waiting for another package manager's lock.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $1" >&2
  sed 's/^/  | /' "$work/err" >&2
  exit 1
}

stand_ins=$work/bin
mkdir -p "$stand_ins"
cat >"$stand_ins/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat >"$stand_ins/apt-get" <<EOF
#!/bin/sh
echo "\$*" >>"$work/apt-calls"
case " \$* " in *" install "*) exit 100 ;; esac
EOF
cat >"$stand_ins/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
chmod +x "$stand_ins"/*

# Runs dev.sh COMMAND with the stand-ins; its status.
dev() {
  rm -f "$work/apt-calls"
  local status=0
  PATH="$stand_ins:$PATH" WENDRA_WINDOWS_DIR="$work/windows" timeout 60 \
    ./dev.sh "$@" >"$work/out" 2>"$work/err" || status=$?
  return "$status"
}

for command in test build-windows test-windows package-windows; do
  status=0
  DOTNET="$work/no-such-dotnet" dev "$command" || status=$?
  ((status == 1)) || fail "dev.sh $command ended with $status, not 1"
  [[ ! -e $work/apt-calls ]] || fail "dev.sh $command ran apt-get first: $(cat "$work/apt-calls")"
  [[ ! -s $work/out ]] || fail "dev.sh $command did something first: $(cat "$work/out")"
  head -n 1 "$work/err" | grep -qF "dev.sh: the Windows stage needs the .NET SDK (\`dotnet\`)" ||
    fail "dev.sh $command did not begin by naming the .NET SDK"
  grep -qF "sudo apt-get update && sudo apt-get install -y dotnet-sdk-8.0" "$work/err" ||
    fail "dev.sh $command did not say how to install it"
  [[ ! -e $work/windows ]] || fail "dev.sh $command made its build directory"
done

# With the SDK there, `dev.sh test` asks apt first, once, for the packages of
# all its stages: the build's, the Linux tests', the fuzz targets' and the
# Windows stage's.
status=0
DOTNET=true dev test || status=$?
((status == 100)) || fail "dev.sh test ended with $status, not apt-get's 100"
calls=$(cat "$work/apt-calls")
[[ $(wc -l <<<"$calls") == 2 ]] || fail "dev.sh test called apt-get other than twice: $calls"
update=$(sed -n 1p <<<"$calls") install=$(sed -n 2p <<<"$calls")
[[ $update == "-o DPkg::Lock::Timeout=600 update -q" ]] || fail "the first call was not the update: $update"
[[ $install == "-o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "* ]] ||
  fail "the second call was not the install: $install"
for package in g++ libwebkit2gtk-4.1-dev xvfb at-spi2-core chromium fonts-noto-color-emoji debhelper \
               clang-19 g++-mingw-w64-x86-64-posix nsis wine python3-pefile; do
  [[ " $install " == *" $package "* ]] || fail "dev.sh test did not install $package first: $install"
done
grep -qE "^dev.sh: stage times: packages [0-9]+ s \(failed\); " "$work/err" ||
  fail "dev.sh test did not fail in its first stage, the packages"
echo "2 passed, 0 failed"
