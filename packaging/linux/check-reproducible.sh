#!/usr/bin/env bash
# Two builds of the commit checked out here, from clones in two folders of
# different names and depths, must give byte-identical Debian packages. Out
# of a tree without git (an exported source), the tree as it is is copied
# instead, and both builds take one release date.
#
#   packaging/linux/check-reproducible.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
fi

copy_tree() {
  local dir=$1
  if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    git clone -q "$top" "$dir"
  else
    mkdir -p "$dir"
    tar -C "$top" --exclude='./build*' --exclude='node_modules' -cf - . | tar -C "$dir" -xf -
  fi
}

build_in() {
  local dir=$1
  copy_tree "$dir"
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
