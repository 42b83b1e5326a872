# Installing Debian's packages for the developer scripts (dev.sh,
# launcher/fuzz/run.sh), sourced by them: one way to ask apt, so that every
# command installs alike and a test can stand in for apt-get on PATH.

# libFuzzer comes with clang's runtime libraries. Why clang 19:
# launcher/fuzz/CMakeLists.txt.
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev cmake ninja-build pkg-config libbrotli-dev libglib2.0-dev)

# Installs the packages that are not installed yet; nothing when all are.
# apt-get waits for another package manager's lock instead of failing on it.
install_missing_packages() {
  local missing=() package
  local -A seen=()
  for package in "$@"; do
    [[ -z ${seen[$package]:-} ]] || continue
    seen[$package]=1
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0

  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || {
      echo "${0##*/}: installing ${missing[*]} needs root or sudo; install them and run this again" >&2
      return 1
    }
    sudo=(sudo)
  fi
  echo "${0##*/}: installing ${missing[*]}" >&2
  local wait_for_lock=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" apt-get "${wait_for_lock[@]}" update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait_for_lock[@]}" install -y -q \
    --no-install-recommends "${missing[@]}"
}
