#!/usr/bin/env bash
# Developer commands for the Wendra Server launcher.
#
#   ./dev.sh build   configure, build, and stage build/install/
#   ./dev.sh run     build, then run the staged launcher with the demo backend
#   ./dev.sh test    build, then run every test
#
# Each command installs what it needs from Debian's archive first.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

BUILD_DIR=build
STAGE_DIR=$BUILD_DIR/install

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
                libbrotli-dev nlohmann-json3-dev libgtest-dev libdbusmenu-glib-dev)
# Running without a display needs a virtual one and a session bus.
RUN_PACKAGES=(xvfb xauth dbus-daemon)
TEST_PACKAGES=(xvfb xauth dbus-daemon xdotool x11-utils notification-daemon chromium curl)

# Installs the Debian packages that are not installed yet; nothing when all are.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  # The backend runs on Node; any installed `node` will do.
  command -v node >/dev/null || missing+=(nodejs)
  # The start page's tests bring their browser driver from npm.
  command -v npm >/dev/null || missing+=(npm)
  ((${#missing[@]} == 0)) && return 0

  echo "dev.sh: installing ${missing[*]}" >&2
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

cmd_build() {
  ensure_packages "${BUILD_PACKAGES[@]}"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$BUILD_DIR"
  cmake --install "$BUILD_DIR" --prefix "$STAGE_DIR" >/dev/null
  echo "dev.sh: staged $STAGE_DIR"
}

cmd_run() {
  ensure_packages "${RUN_PACKAGES[@]}"
  cmd_build
  local launcher=$STAGE_DIR/wendra-server
  if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    echo "dev.sh: no display: running under xvfb-run and dbus-run-session" >&2
    exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$launcher"
  elif [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
    echo "dev.sh: no session bus: running under dbus-run-session" >&2
    exec dbus-run-session -- "$launcher"
  fi
  exec "$launcher"
}

cmd_test() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  cmd_build
  # npm rewrites its own copy of the lock file inside node_modules on every
  # install, so a lock file newer than that copy means the packages are stale.
  local page_tests=launcher/tests/page
  if [[ ! -e $page_tests/node_modules/.package-lock.json ||
        $page_tests/package-lock.json -nt $page_tests/node_modules/.package-lock.json ]]; then
    (cd "$page_tests" && npm ci --no-audit --no-fund)
  fi
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
}

case "${1:-}" in
  build) cmd_build ;;
  run) cmd_run ;;
  test) cmd_test ;;
  *)
    echo "usage: $0 build|run|test" >&2
    exit 2
    ;;
esac
