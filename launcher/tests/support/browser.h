// The user's default browser (or file manager) in a test's home, as GIO
// finds it: a script that appends every address it is asked to open to a
// file, one a line, and the activation token it was started with (empty
// without one) to the same file's name with ".token" added.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

// Makes it the browser of `home`; its script lives in `dir`. Returns the
// file the addresses go to (there once the first one has).
// `mime_type` says what it opens: web addresses, or folders
// ("inode/directory").
inline std::filesystem::path install_recording_browser(
    const std::filesystem::path& home, const std::filesystem::path& dir,
    const std::string& mime_type = "x-scheme-handler/http") {
  namespace fs = std::filesystem;
  const fs::path opened = dir / "opened";
  const fs::path script = dir / "browser.sh";
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(home / ".config");
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"${XDG_ACTIVATION_TOKEN-}\" >> '"
                        << opened.string() << ".token'\nprintf '%s\\n' \"$1\" >> '"
                        << opened.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(home / ".local/share/applications/test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << script.string()
      << " %u\nMimeType=" << mime_type << ";\n";
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\n"
                                                << mime_type << "=test-browser.desktop\n";
  return opened;
}

}  // namespace testing_support
