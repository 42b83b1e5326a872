// Who may change an installation, read from security descriptors as Windows
// gives them. Wine keeps no access list of its own (it shows a file's mode
// as one), so the lists of a real Windows are written here in SDDL.
#include <windows.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

#include "setup/installation_access_win32.h"

namespace {

using setup::win32::InstallationEntry;

// The user's account and another account of the machine, both made up.
constexpr wchar_t kUser[] = L"S-1-5-21-1111111111-2222222222-3333333333-1001";
constexpr wchar_t kOther[] = L"S-1-5-21-1111111111-2222222222-3333333333-1002";

class Sid {
 public:
  explicit Sid(const wchar_t* text) { ::ConvertStringSidToSidW(text, &sid_); }
  ~Sid() { ::LocalFree(sid_); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

// The answer for the descriptor that `sddl` writes; the user's account is
// written U, another's X.
bool lets_others_change(std::wstring sddl, InstallationEntry entry) {
  for (const auto& [mark, sid] : {std::pair{L"{U}", kUser}, std::pair{L"{X}", kOther}}) {
    for (auto at = sddl.find(mark); at != std::wstring::npos; at = sddl.find(mark)) {
      sddl.replace(at, 3, sid);
    }
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  const Sid user(kUser);
  const bool open = setup::win32::lets_others_change(descriptor, entry, user.get());
  ::LocalFree(descriptor);
  return open;
}

TEST(InstallationAccess, OnlyRightsThatChangeWhatRunsCount) {
  // The user's own and the system's accounts, each with full control.
  const std::wstring mine = L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{U})";
  constexpr auto program = InstallationEntry::program;
  constexpr auto directory = InstallationEntry::program_directory;
  constexpr auto above = InstallationEntry::directory_above;
  const struct {
    const char* label;
    std::wstring sddl;
    InstallationEntry entry;
    bool open;
  } cases[] = {
      {"the user's own", L"O:{U}D:" + mine, directory, false},
      {"owned by the Administrators", L"O:BAD:" + mine, program, false},
      {"Windows' own, as in Program Files",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:" + mine +
           L"(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)",
       above, false},
      {"everyone may read and run it", L"O:{U}D:" + mine + L"(A;;0x1200a9;;;WD)", program, false},
      // C:\ itself: every authenticated user may add a folder there, and
      // the folders they make inherit the right to change them.
      {"a drive's root, above", L"O:SYD:" + mine + L"(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)", above,
       false},
      {"a folder made in a drive's root", L"O:{U}D:" + mine + L"(A;OICIID;0x1301bf;;;AU)",
       directory, true},
      {"another account owns it", L"O:{X}D:" + mine, above, true},
      {"no access list at all", L"O:{U}", program, true},
      {"others may write the program", L"O:{U}D:" + mine + L"(A;;FW;;;BU)", program, true},
      {"others may add a library beside it", L"O:{U}D:" + mine + L"(A;;0x2;;;{X})", directory,
       true},
      {"adding a file above it changes nothing", L"O:{U}D:" + mine + L"(A;;0x6;;;WD)", above,
       false},
      {"others may remove what is in it", L"O:{U}D:" + mine + L"(A;;0x40;;;WD)", above, true},
      {"others may change its access list", L"O:{U}D:" + mine + L"(A;;WD;;;BU)", above, true},
      {"others may take it over", L"O:{U}D:" + mine + L"(A;;WO;;;BU)", above, true},
      {"a denial does not close an allowance", L"O:{U}D:" + mine + L"(D;;FA;;;WD)(A;;FA;;;WD)",
       directory, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lets_others_change(c.sddl, c.entry), c.open);
  }
}

}  // namespace
