#!/usr/bin/env bash
# Builds the Debian package from a staged installation (./dev.sh package):
#   packaging/linux/build-deb.sh <build dir>
# The build directory holds the staged installation in install/ (cmake
# --install); the packages land in the build directory itself:
# wendra-server_<version>-<revision>_<arch>.deb and its -dbgsym package.
#
# Debian's own tools do the work: this script lays out a source tree of
# debian/, the staged files, the menu entry, the AppStream data and the
# icons, and dpkg-buildpackage with debhelper installs, strips, computes the
# dependencies and checks nothing is left out.
set -euo pipefail

# The packaging's own revision of the version, restarted at 1 for every new
# version of the manifest.
DEBIAN_REVISION=1
# The icon theme's sizes that desktops ask for, from panels to software
# centres (which want 64 and 128).
ICON_SIZES=(16 22 24 32 48 64 128 256)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: build-deb.sh <build dir>}" && pwd)
stage=$build/install
# The tree's parent is where dpkg-buildpackage writes the packages.
tree=$build/deb-tree

fail() {
  echo "build-deb.sh: $*" >&2
  exit 1
}

[[ -x $stage/wendra-server && -e $stage/resources/server-dist/index.js ]] ||
  fail "no staged installation in $stage (./dev.sh build stages it)"

# The lowest Node the backend runs on, as its package.json declares it:
# "engines": {"node": ">=X.Y.Z"}.
backend_node_requirement() {
  local manifest=$stage/resources/server-dist/package.json range
  [[ -e $manifest ]] || fail "$manifest is missing: it declares the Node the backend needs"
  range=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["engines"]["node"])' \
            "$manifest" 2>/dev/null) || fail "$manifest declares no engines.node"
  [[ $range =~ ^\>=\ *([0-9]+\.[0-9]+\.[0-9]+)$ ]] ||
    fail "engines.node in $manifest is \"$range\"; the package can only follow \">=X.Y.Z\""
  echo "nodejs (>= ${BASH_REMATCH[1]})"
}

# The theme's icons, drawn from the icon's one design; drawn again only when
# the drawing changes.
draw_icons() {
  local drawing=$top/launcher/icons/make_icon.py icons=$build/deb-icons size png
  for size in "${ICON_SIZES[@]}"; do
    png=$icons/hicolor/${size}x${size}/apps/dev.wendra.server.png
    if [[ ! $png -nt $drawing ]]; then
      mkdir -p "$(dirname "$png")"
      python3 "$drawing" --png "$size" "$png.tmp"
      mv "$png.tmp" "$png"
    fi
  done
  cp -r "$icons" "$tree/icons"
}

rm -rf "$tree"
mkdir -p "$tree/stage"
cp -r "$here/debian" "$tree/debian"
rm "$tree/debian/changelog.in"
cp "$here/wendra-server.1" "$tree/"
# The staged `node` is a link to the build machine's Node; the package links
# to the one its dependency installs (debian/wendra-server.links).
cp -a "$stage/wendra-server" "$stage/libwendra-webview.so" "$stage/resources" "$tree/stage/"
backend_node_requirement >"$tree/debian/node-depends"
draw_icons

# The date of the commit built, or SOURCE_DATE_EPOCH's, or now outside a git
# checkout.
release_epoch=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
cmake -D TREE="$tree" -D DEBIAN_REVISION="$DEBIAN_REVISION" -D RELEASE_EPOCH="$release_epoch" \
      -P "$here/templates.cmake"

# Every file dated the release: dpkg-buildpackage brings later dates down
# to it, but a file older than the commit (the staged backend's, copied with
# the date of a checkout made before the commit) would keep its own, and
# the package would follow the checkout's age.
find "$tree" -exec touch -h -d "@$release_epoch" {} +

version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
# Packages of earlier versions would leave the tests a choice.
rm -f "$build"/wendra-server{,-dbgsym}_*.{deb,ddeb,buildinfo,changes}
(cd "$tree" && dpkg-buildpackage --build=binary --no-sign)
echo "build-deb.sh: built $build/wendra-server_${version}_${arch}.deb" \
     "and wendra-server-dbgsym_${version}_${arch}.deb"
