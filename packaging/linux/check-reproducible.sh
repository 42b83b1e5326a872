#!/usr/bin/env bash
# Two builds of the commit checked out here, in two folders of different
# names and depths (one with spaces), must give byte-identical Debian
# packages.
#
#   packaging/linux/check-reproducible.sh [BUILD_DIR]
#
# BUILD_DIR is a build of this very commit in this tree with its packages
# made (./dev.sh package; `./dev.sh test` passes build/, whose packages its
# tests have just checked and installed). Its packages are then compared
# with those of one clone, built from nothing: the pair differs in folder,
# depth and build time as two clones do, and the package that was tested is
# shown to be the one the commit builds. Without BUILD_DIR, or when it cannot
# stand for the commit (the tree has changes that are not committed, or it
# was built as another build type than a clone's RelWithDebInfo), two clones
# are built instead. Out of a tree without git (an exported source), the tree
# as it is is copied instead of cloned, and both builds take one release
# date.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
built=${1:-}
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

# Why BUILD_DIR cannot stand for the commit; nothing when it can.
why_not_reused() {
  local build=$1
  [[ -z ${SOURCE_DATE_EPOCH:-} ]] || { echo "the tree is not a git checkout"; return; }
  # Untracked files count: every file under src/ goes into the executable.
  [[ -z $(git -C "$top" status --porcelain) ]] || { echo "the tree has uncommitted changes"; return; }
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  [[ -n $type ]] || { echo "it is not a configured build"; return; }
  [[ $type == RelWithDebInfo ]] || { echo "it is a $type build"; return; }
  compgen -G "$build/*.deb" >/dev/null || echo "it holds no package"
}

first_dir="$work/one/wendra-server/build"
second_dir="$work/a/second/folder with spaces/wendra-server-again/build"
if [[ -n $built ]]; then
  built=$(cd "$built" && pwd)
  reason=$(why_not_reused "$built")
  if [[ -z $reason ]]; then
    first_dir=$built
  else
    echo "check-reproducible.sh: not comparing with $built: $reason; building two clones" >&2
  fi
fi
[[ $first_dir == "$built" ]] || build_in "$(dirname "$first_dir")"
build_in "$(dirname "$second_dir")"

# The packages the clone built are the commit's; BUILD_DIR may hold older ones.
status=0
for second in "$second_dir"/*.deb; do
  name=$(basename "$second")
  first="$first_dir/$name"
  if cmp -s "$first" "$second"; then
    echo "same: $name"
  else
    echo "DIFFERENT: $name ($(cmp "$first" "$second" | head -n 1))" >&2
    status=1
  fi
done
exit "$status"
