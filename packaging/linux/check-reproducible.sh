#!/usr/bin/env bash
# Two builds of the commit checked out here, from clones in two folders of
# different names and depths, must give byte-identical Debian packages.
#
#   packaging/linux/check-reproducible.sh
set -euo pipefail
top=$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_in() {
  local dir=$1
  git clone -q "$top" "$dir"
  (
    cd "$dir"
    cmake --preset default -DWENDRA_BUILD_TESTS=OFF >/dev/null
    cmake --build build --target wendra-server wendra_webview >/dev/null
    cmake --install build --prefix build/install >/dev/null
    packaging/linux/build-deb.sh build >/dev/null 2>&1
  )
}

build_in "$work/one/wendra-server"
build_in "$work/a/second/folder with spaces/wendra-server-again"

status=0
for first in "$work"/one/wendra-server/build/*.deb; do
  name=$(basename "$first")
  second="$work/a/second/folder with spaces/wendra-server-again/build/$name"
  if cmp -s "$first" "$second"; then
    echo "same: $name"
  else
    echo "DIFFERENT: $name ($(cmp "$first" "$second" | head -n 1))" >&2
    status=1
  fi
done
exit "$status"
