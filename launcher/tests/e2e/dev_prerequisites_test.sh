#!/usr/bin/env bash
# `./dev.sh test` on a machine without the .NET SDK (Debian 12 as it comes):
# it says so first, with how to get it, and builds nothing, rather than
# failing in the middle of its run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $1" >&2
  sed 's/^/  | /' "$work/err" >&2
  exit 1
}

for command in test build-windows test-windows package-windows; do
  status=0
  WENDRA_WINDOWS_DIR="$work/windows" DOTNET="$work/no-such-dotnet" timeout 60 \
    ./dev.sh "$command" >"$work/out" 2>"$work/err" || status=$?
  ((status == 1)) || fail "dev.sh $command ended with $status, not 1"
  [[ ! -s $work/out ]] || fail "dev.sh $command did something first: $(cat "$work/out")"
  head -n 1 "$work/err" | grep -qF "dev.sh: the Windows stage needs the .NET SDK (\`dotnet\`)" ||
    fail "dev.sh $command did not begin by naming the .NET SDK"
  grep -qF "sudo apt-get update && sudo apt-get install -y dotnet-sdk-8.0" "$work/err" ||
    fail "dev.sh $command did not say how to install it"
  [[ ! -e $work/windows ]] || fail "dev.sh $command made its build directory"
done
echo "1 passed, 0 failed"
