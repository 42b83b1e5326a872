/*
 * Answers each path question with a Win32 call and turns a failed one into error text. The four
 * directory functions go through known_folder, which asks the shell for a folder by its id and
 * frees the string it gets back. Nothing is cached here, so each call asks the system again.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "os/paths.h"
#include "os/text.h"
#include "os/win32.h"

namespace os {
namespace {

struct TaskMemFree {
  void operator()(wchar_t* p) const { ::CoTaskMemFree(p); }
};

std::expected<std::filesystem::path, std::string> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* raw = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  // The buffer is the caller's to free even when the call fails.
  const std::unique_ptr<wchar_t, TaskMemFree> path(raw);
  if (FAILED(result)) return std::unexpected(os_error_text(static_cast<int>(result)));
  return std::filesystem::path(path.get());
}

}  // namespace

std::expected<std::filesystem::path, std::string> executable_path() {
  // MAX_PATH is only where the search starts: installations may sit deeper.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
    // A full buffer means the path was cut short.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    // Doubling from 260 gives 520, 1040 and so on up to 33280, the first size past 32768, so at
    // most eight tries are made.
    if (buffer.size() >= 32768) return std::unexpected(os_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> user_data_dir() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::expected<std::filesystem::path, std::string> user_state_dir() {
  return known_folder(FOLDERID_LocalAppData);
}

std::expected<std::filesystem::path, std::string> user_cache_dir() {
  // The same folder as user_state_dir, so callers must keep cache and state apart by the names
  // they add below it.
  return known_folder(FOLDERID_LocalAppData);
}

std::expected<std::filesystem::path, std::string> user_config_dir() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::filesystem::path program_file_name(std::string_view name) {
  std::filesystem::path file(to_wide(name));
  // Only a name without an extension gains one: "node" becomes "node.exe", "npm.cmd" stays as it
  // is.
  if (!file.has_extension()) file += L".exe";
  return file;
}

}  // namespace os
