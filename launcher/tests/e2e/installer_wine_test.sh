#!/usr/bin/env bash
# The Windows installer under Wine: Setup.exe and the uninstaller it writes,
# run silently in the Wine prefix of the run, on the X display of the run
# (./dev.sh test-windows sets both up).
#
#   1. without the web view runtime: the installer stops, nothing installed;
#   2. a silent install into a directory whose name has spaces and characters
#      outside ASCII: the files, the shortcut, the "Apps & features" entry,
#      the branding of Setup.exe and of the uninstaller, and the installed
#      launcher coming up with its Run value;
#   3. an upgrade over the running launcher: it and its backend end first,
#      the files are replaced, nothing of the old copy runs on, the
#      launcher's process was opened only to wait for it and read its path
#      (what a launcher run elevated grants), and Setup starts the launcher
#      again, which serves on the same port (a silent install with nothing
#      running, in 2, starts nothing);
#   4. an uninstall while the launcher Setup started runs: everything of the
#      installation gone, the user's data kept, the launcher opened as in 3;
#   5. an uninstall with /REMOVEDATA: the data gone too, and another
#      installation's Run value left alone;
#   6. an uninstall with a Run value naming a program that is gone: removed;
#   7. /REMOVEDATA while a file of the web view's profile is held for a
#      moment: the removal is tried again and succeeds;
#   8. /REMOVEDATA while the file stays held: the uninstaller gives up after
#      some seconds and says so in its exit code.
#
# Usage: installer_wine_test.sh SETUP_EXE PACKAGE_ROOT WIN32_RUN_EXE VERSION
set -euo pipefail

setup=$1
package_root=$2
run=$3
# The version the build gave the product (project(VERSION)).
version=$4
: "${WINEPREFIX:?the Wine prefix of the run}" "${DISPLAY:?the X display of the run}"

runtime_key='HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
user_runtime_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\dev.wendra.server'

source "$(dirname "${BASH_SOURCE[0]}")/wine_common.sh"

# Runs a program of the prefix with the arguments as given, "/D=" unquoted.
# With `trace` set to a file, Wine's trace of the OpenProcess calls of the
# program and of what it starts goes there.
run_windows() {
  if [[ -n ${trace:-} ]]; then
    WINEDEBUG=-all,+relay wine "$run" "$@" 2>"$trace"
  else
    wine "$run" "$@" 2>/dev/null
  fi
}
wine_reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d 'kernel32.OpenProcess;kernelbase.OpenProcess' /f

# The values of a registry key as JSON, read from an export (UTF-16), so
# that text outside ASCII arrives whole; {} when the key does not exist.
reg_values() {
  rm -f "$work/export.reg"
  wine reg export "$1" "$(windows_path "$work/export.reg")" /y >/dev/null 2>&1 || { echo '{}'; return; }
  /usr/bin/python3 - "$work/export.reg" <<'PY'
import json, re, sys
text = open(sys.argv[1], encoding="utf-16").read()
values = {}
for line in text.splitlines():
    match = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
    if not match:
        continue
    name = re.sub(r'\\(.)', r'\1', match.group(1))
    raw = match.group(2)
    if raw.startswith('"'):
        values[name] = re.sub(r'\\(.)', r'\1', raw[1:-1])
    elif raw.startswith("dword:"):
        values[name] = int(raw[6:], 16)
print(json.dumps(values))
PY
}
value_of() { /usr/bin/python3 -c 'import json, sys; v = json.loads(sys.argv[1]).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"; }

wine_folder() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
appdata=$(wine_folder APPDATA)
local_appdata=$(wine_folder LOCALAPPDATA)
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Wendra Server.lnk"
data_dir="$appdata/dev.wendra.server"
profile_dir="$local_appdata/dev.wendra.server"

welcome_bmp=$work/welcome.bmp
/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../../icons/make_icon.py" --welcome-bmp "$welcome_bmp"

install_dir="$work/Prögrams ü/Wendra Server"
install_win=$(windows_path "$install_dir")
setup_win=$(windows_path "$(realpath "$setup")")
installed_exe="$install_dir/wendra-server.exe"
mkdir -p "$(dirname "$install_dir")"

install() { run_windows "$setup_win" /S "/D=$install_win"; }
uninstall() {
  # The uninstaller runs from a copy of itself in the temporary folder and
  # returns at once; the directory's removal says it is done.
  run_windows "$install_win\\uninstall.exe" /S "$@"
  wait_for 60 "the uninstaller to remove the installation" test ! -e "$install_dir"
}
ready_port() { sed -n 's/^\[KIVO\] Backend server is ready on port \([0-9]*\)!$/\1/p' "$work/out"; }
# Any Wine process started from the installation directory.
runs_from_install() { pgrep -f "Prögrams ü" >/dev/null; }

# Every file of the package in place and byte-identical, the uninstaller
# beside them, and nothing else.
expect_installed_files() {
  local file
  while IFS= read -r -d '' file; do
    cmp -s "$package_root/$file" "$install_dir/$file" || fail "installed file differs or is missing: $file"
  done < <(cd "$package_root" && find . -type f -print0)
  [[ -f $install_dir/uninstall.exe ]] || fail "no uninstaller"
  local expected actual
  expected=$( (cd "$package_root" && find . -type f; echo ./uninstall.exe) | sort)
  actual=$(cd "$install_dir" && find . -type f | sort)
  [[ $expected == "$actual" ]] || fail "installed files: $(diff <(echo "$expected") <(echo "$actual"))"
}

# Holds the file open as a running program does, without sharing its
# deletion, until release_file: a command prompt that writes its output
# into the file and waits for a line on its input.
hold_file() {
  mkdir -p "$(dirname "$1")"
  rm -f "$work/hold"
  mkfifo "$work/hold"
  wine cmd /c "set /p line= >$(winepath -w "$1" 2>/dev/null)" <"$work/hold" >/dev/null 2>&1 &
  holder_pid=$!
  exec {holder_input}>"$work/hold"
  wait_for 30 "the file to be held" test -e "$1"
}
release_file() {
  echo >&"$holder_input"
  exec {holder_input}>&-
  wait "$holder_pid" || true
}

# Every OpenProcess in the trace asks for SYNCHRONIZE (to wait) or
# PROCESS_QUERY_LIMITED_INFORMATION (to read the path), and one waited: an
# elevated launcher grants a setup that is not elevated these and nothing
# more, and asking for more in the same call gets nothing.
expect_opened_only_to_wait() {
  local accesses access
  accesses=$(sed -n 's/^.*:Call [A-Za-z0-9]*\.OpenProcess(\([0-9a-f]*\),.*$/\1/p' "$1" | sort -u | xargs)
  [[ " $accesses " == *" 00100000 "* ]] || fail "$2 did not wait for the launcher: ${accesses:-no OpenProcess}"
  for access in $accesses; do
    [[ $access == 00100000 || $access == 00001000 ]] ||
      fail "$2 asked the launcher's process for more than it needs: $accesses"
  done
}

# The branding line and the welcome and finish pages' picture, read from the
# compressed data of the NSIS executable: its first header, at a multiple of
# 512 bytes, is followed by one LZMA stream (the setup is solid) that begins
# with the header holding the texts, then the files, the picture among them.
expect_branding() {
  /usr/bin/python3 - "$1" "$welcome_bmp" "$version" <<'PY' || fail "branding of $1"
import lzma, struct, sys
data = open(sys.argv[1], "rb").read()
picture = open(sys.argv[2], "rb").read()
version = sys.argv[3]
start = next(o for o in range(0, len(data), 512) if data[o + 4:o + 20] == b"\xef\xbe\xad\xdeNullsoftInst")
stream = data[start + 28:]
# An LZMA-alone header: the stream's properties, then "size unknown".
content = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(stream[:5] + b"\xff" * 8 + stream[5:])
header = content[4:4 + struct.unpack_from("<I", content)[0]]
# A string of its own: the welcome page's text names the version too.
assert f"\0Wendra Server {version}\0".encode("utf-16-le") in header, "no branding text"
assert "Nullsoft Install System".encode("utf-16-le") not in header, "NSIS's own branding"
# What NSIS's Modern UI shows unscaled: 164x314, 24 bits a pixel, uncompressed.
assert picture[:2] == b"BM" and struct.unpack_from("<iiHHI", picture, 18) == (164, 314, 1, 24, 0), "picture's format"
assert picture in content, "no welcome picture"
PY
}

# The product's icon and version information, read back with pefile.
expect_product_resources() {
  /usr/bin/python3 - "$1" "$version" <<'PY' || fail "resources of $1"
import sys
import pefile
pe = pefile.PE(sys.argv[1])
version = sys.argv[2]
strings = {}
for info in pe.FileInfo[0]:
    for table in getattr(info, "StringTable", []):
        strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
assert strings.get("ProductName") == "Wendra Server", strings
assert strings.get("ProductVersion") == version, strings
groups = [e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == pefile.RESOURCE_TYPE["RT_GROUP_ICON"]]
assert groups, "no icon"
PY
}

echo "== 1. no web view runtime"
wine_reg delete "$runtime_key" /f || true
wine_reg delete "$user_runtime_key" /f || true
status=0
install || status=$?
((status == 3)) || fail "the installer ended with $status without the runtime, not 3"
[[ ! -e $install_dir ]] || fail "the installer installed without the runtime"
[[ $(reg_values "$uninstall_key") == '{}' ]] || fail "an Uninstall entry without the runtime"

echo "== 2. a silent install"
wine_reg add "$runtime_key" /v pv /t REG_SZ /d 120.0.2210.91 /f
wine_reg delete "$run_key" /v "Wendra Server" /f || true
rm -rf "$data_dir" "$profile_dir"
# Outside the profile, a folder that every account may change (as one made
# in a drive's root inherits; Wine shows the mode as the access list) is
# made the user's own: the launcher then registers itself to start at logon.
mkdir -p "$install_dir"
chmod 0777 "$install_dir"
install || fail "the installer failed"
# Wine keeps the list as the mode's bits for the owner and for everyone.
(($(stat -c '%#a' "$install_dir") & 02)) && fail "the installation folder is still open: $(stat -c '%a' "$install_dir")"
expect_installed_files
expect_product_resources "$setup"
expect_product_resources "$install_dir/uninstall.exe"
expect_branding "$setup"
expect_branding "$install_dir/uninstall.exe"
[[ -f $shortcut ]] || fail "no Start-menu shortcut"
# With nothing closed for it, a silent install leaves the start to the user.
! runs_from_install || fail "the silent install started $(pgrep -af 'Prögrams ü')"
entry=$(reg_values "$uninstall_key")
for field in "DisplayName=Wendra Server" "DisplayVersion=$version" "Publisher=Wendra" \
             "DisplayIcon=$install_win\\wendra-server.exe,0" "InstallLocation=$install_win" \
             "UninstallString=\"$install_win\\uninstall.exe\"" \
             "QuietUninstallString=\"$install_win\\uninstall.exe\" /S" "NoModify=1" "NoRepair=1"; do
  [[ $(value_of "$entry" "${field%%=*}") == "${field#*=}" ]] || fail "Uninstall entry ${field%%=*}: $entry"
done
size_kb=$(value_of "$entry" EstimatedSize)
actual_kb=$(du -sk "$install_dir" | cut -f1)
((size_kb > actual_kb / 2 && size_kb < actual_kb * 2)) || fail "EstimatedSize $size_kb KiB for $actual_kb KiB"

start_launcher "$install_dir"
wait_for 90 "the end of setup" has_line out "[KIVO] Setup complete!"
port=$(ready_port)
[[ -n $port ]] || fail "the installed launcher's backend is not ready"
[[ $(value_of "$(reg_values "$run_key")" "Wendra Server") == "\"$install_win\\wendra-server.exe\"" ]] ||
  fail "Run value: $(reg_values "$run_key")"

echo "== 3. an upgrade over the running launcher"
printf 'changed\n' >>"$install_dir/WebView2Loader-NOTICES.txt"
printf 'module.exports = 1;\n' >"$install_dir/resources/server-dist/left-over.js"
old_copy=$(pgrep -f 'Prögrams ü' | tr '\n' ' ')
trace=$work/upgrade.trace install || fail "the upgrade failed"
# The installer asked the launcher to exit and waited for it.
expect_exit 0
has_line out "[KIVO] Server sidecar exited:" || fail "the backend was not stopped by the launcher"
for pid in $old_copy; do
  ! kill -0 "$pid" 2>/dev/null || fail "a process of the old copy still runs: $(ps -o args= -p "$pid")"
done
expect_installed_files
expect_opened_only_to_wait "$work/upgrade.trace" "the installer"
# Setup started again the launcher it closed; the port is free again for
# its backend.
port_open() { ! port_closed "$1"; }
wait_for 90 "the launcher Setup started again to serve on $port" port_open "$port"
runs_from_install || fail "the launcher Setup started again does not run from $install_dir"

echo "== 4. an uninstall while the launcher runs"
mkdir -p "$profile_dir"
printf 'profile\n' >"$profile_dir/marker"
trace=$work/uninstall.trace uninstall
not_from_install() { ! runs_from_install; }
wait_for 30 "the launcher to end" not_from_install
expect_opened_only_to_wait "$work/uninstall.trace" "the uninstaller"
port_closed "$port" || fail "the backend still listens on $port"
! runs_from_install || fail "a process of the installation still runs"
[[ ! -e $shortcut ]] || fail "the shortcut is still there"
[[ $(reg_values "$uninstall_key") == '{}' ]] || fail "the Uninstall entry is still there"
[[ -z $(value_of "$(reg_values "$run_key")" "Wendra Server") ]] || fail "the Run value is still there"
[[ -d $data_dir/plugins && -f $profile_dir/marker ]] || fail "the user's data was removed"
[[ -d $(dirname "$install_dir") ]] || fail "the directory above the installation was removed"

echo "== 5. an uninstall with /REMOVEDATA, and another installation's Run value"
install || fail "the second install failed"
other_exe="$work/Other Place/wendra-server.exe"
mkdir -p "$(dirname "$other_exe")"
cp "$package_root/wendra-server.exe" "$other_exe"
other_value="\"$(windows_path "$other_exe")\""
wine_reg add "$run_key" /v "Wendra Server" /t REG_SZ /d "$other_value" /f
uninstall /REMOVEDATA
[[ $(value_of "$(reg_values "$run_key")" "Wendra Server") == "$other_value" ]] ||
  fail "another installation's Run value was touched: $(reg_values "$run_key")"
[[ ! -e $data_dir && ! -e $profile_dir ]] || fail "the user's data is still there"
wine_reg delete "$run_key" /v "Wendra Server" /f || true

echo "== 6. a Run value naming a program that is gone"
install || fail "the third install failed"
wine_reg add "$run_key" /v "Wendra Server" /t REG_SZ /d '"C:\Gone\wendra-server.exe"' /f
uninstall
[[ -z $(value_of "$(reg_values "$run_key")" "Wendra Server") ]] ||
  fail "a Run value naming a program that is gone stayed: $(reg_values "$run_key")"

# The uninstaller runs in place, and so gives its exit status, when "_?="
# names its directory; NSIS takes that only unquoted, so the directory has no
# space in its name. It cannot remove itself then.
plain_dir=$work/plain
plain_win=$(windows_path "$plain_dir")
install_plain() { run_windows "$setup_win" /S "/D=$plain_win" || fail "the install into $plain_dir failed"; }
uninstall_in_place() { run_windows "$plain_win\\uninstall.exe" /S /REMOVEDATA "_?=$plain_win"; }
# A profile as the web view runtime leaves it, with a file that it holds.
make_profile() {
  mkdir -p "$data_dir/plugins" "$profile_dir/EBWebView/Default"
  printf '{}\n' >"$profile_dir/EBWebView/Local State"
  hold_file "$profile_dir/EBWebView/Default/LOCK"
}

echo "== 7. /REMOVEDATA while the web view runtime holds a file for a moment"
install_plain
make_profile
uninstall_in_place &
uninstaller=$!
# The rest of the profile is gone: the uninstaller has met the held file.
wait_for 60 "the uninstaller to reach the profile" test ! -e "$profile_dir/EBWebView/Local State"
release_file
status=0
wait "$uninstaller" || status=$?
((status == 0)) || fail "the uninstaller ended with $status after the file was released, not 0"
[[ ! -e $data_dir && ! -e $profile_dir ]] || fail "the user's data is still there: $(find "$profile_dir" "$data_dir" 2>&1)"
rm -rf "$plain_dir"

echo "== 8. /REMOVEDATA while the file stays held"
install_plain
make_profile
started=$SECONDS
status=0
uninstall_in_place || status=$?
elapsed=$((SECONDS - started))
release_file
((status == 4)) || fail "the uninstaller ended with $status with data left, not 4"
((elapsed >= 4)) || fail "the uninstaller gave up after ${elapsed}s, not after some seconds of tries"
[[ ! -e $data_dir && ! -e "$profile_dir/EBWebView/Local State" ]] || fail "more data stayed than the held file"
rm -rf "$plain_dir" "$profile_dir"

echo "PASS"
