// For the end-to-end suites: a fresh installation of the launcher built here
// for every test, laid out the way the installer leaves it, and a home of the
// test's own. The build hands down where the launcher, its web view module
// and Node are (LAUNCHER_BINARY, WEBVIEW_MODULE, NODE_BINARY).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace testing_support {

// Variables set over the inherited environment; nullopt removes one.
using Settings = std::map<std::string, std::optional<std::string>>;

// Spaces, quotes, $, a backtick, a backslash and characters outside ASCII:
// everything that could go wrong on the way from the installation path to
// the backend's argument vector or the autostart entry.
inline const std::string kAwkwardInstallName = "Wendra Sérver 'x' \"y\" $HOME `id` back\\slash";

class InstallationTest : public testing::Test {
 protected:
  // `suite` names the test's temporary directory; the launcher is installed
  // into its subdirectory `install_name`, with `backend` (JavaScript) as the
  // backend's entry point.
  InstallationTest(const std::string& suite, std::string install_name, std::string backend)
      : temp_("wendra-" + suite + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name()),
        root_(temp_.path()),
        home_(root_ / "home"),
        install_name_(std::move(install_name)),
        backend_(std::move(backend)) {}

  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no temporary directory";
    ASSERT_FALSE(backend_.empty()) << "no backend to install";
    ASSERT_TRUE(wait_for_free_launcher_ports());
    std::filesystem::create_directories(home_);
    install(root_ / install_name_);
  }

  // Installs the launcher into `dir` and uses that installation from now on.
  void install(const std::filesystem::path& dir) {
    install_ = dir;
    std::filesystem::create_directories(install_ / "resources/server-dist");
    std::filesystem::copy_file(LAUNCHER_BINARY, install_ / "wendra-server");
    std::filesystem::copy_file(WEBVIEW_MODULE,
                               install_ / std::filesystem::path(WEBVIEW_MODULE).filename());
    std::filesystem::create_symlink(NODE_BINARY, install_ / "node");
    std::ofstream(entry(), std::ios::binary) << backend_;
  }

  std::filesystem::path launcher_path() const { return install_ / "wendra-server"; }
  std::filesystem::path entry() const { return install_ / "resources/server-dist/index.js"; }
  std::filesystem::path app_data_dir() const { return home_ / ".local/share/dev.wendra.server"; }

  // The test's user: a home of its own, with every XDG directory at its
  // default under it.
  Settings environment() const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt},
            {"XDG_CACHE_HOME", std::nullopt}};
  }

 private:
  TempDir temp_;

 protected:
  const std::filesystem::path root_;
  std::filesystem::path install_;
  const std::filesystem::path home_;

 private:
  const std::string install_name_;
  const std::string backend_;
};

}  // namespace testing_support
