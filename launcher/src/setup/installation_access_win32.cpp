#include "setup/installation_access_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "setup/installation_access.h"

namespace setup {
namespace win32 {
namespace {

// What lets an account replace or change the executable itself.
constexpr ACCESS_MASK kChangesProgram = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// In its directory, adding a file is enough: Windows loads a library from
// the program's directory before the system's.
constexpr ACCESS_MASK kChangesProgramDirectory = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                                 FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                                 WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Above it, only what removes or renames an entry that is there: the root
// of a drive lets every account add folders of its own.
constexpr ACCESS_MASK kChangesDirectoryAbove =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

ACCESS_MASK changing_rights(InstallationEntry entry) {
  switch (entry) {
    case InstallationEntry::program:
      return kChangesProgram;
    case InstallationEntry::program_directory:
      return kChangesProgramDirectory;
    case InstallationEntry::directory_above:
      break;
  }
  return kChangesDirectoryAbove;
}

struct LocalFreed {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreed>;

// The user and the system's own accounts: SYSTEM, the Administrators,
// TrustedInstaller (Windows' own files), and OWNER RIGHTS, which stands for
// the owner, who is checked as such.
bool trusted(PSID sid, PSID user) {
  if (::EqualSid(sid, user)) return true;
  for (WELL_KNOWN_SID_TYPE type :
       {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerRightsSid}) {
    if (::IsWellKnownSid(sid, type)) return true;
  }
  static const LocalMemory installer = [] {
    PSID sid = nullptr;
    ::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                             &sid);
    return LocalMemory(sid);
  }();
  return installer && ::EqualSid(sid, installer.get());
}

}  // namespace

bool lets_others_change(PSECURITY_DESCRIPTOR descriptor, InstallationEntry entry, PSID user) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr ||
      !trusted(owner, user)) {
    return true;
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return true;
  // No list at all lets everyone in.
  if (!present || dacl == nullptr) return true;
  const ACCESS_MASK rights = changing_rights(entry);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Entries only for what is created below do not apply here; denials
    // are not counted on, since an allowance may come before them.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    auto* sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & rights) != 0 && !trusted(sid, user)) return true;
  }
  return false;
}

}  // namespace win32

namespace {

// A descriptor that cannot be read counts as open: nothing is known to
// keep others out.
bool lets_others_change(const std::filesystem::path& path, win32::InstallationEntry entry,
                        PSID user) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  const win32::LocalMemory held(descriptor);
  return win32::lets_others_change(descriptor, entry, user);
}

}  // namespace

// A folder made outside the user's profile inherits, from the drive's root,
// the right of every authenticated user to change it.
std::optional<std::filesystem::path> changeable_by_others(const std::filesystem::path& program) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return program;
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool known = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0;
  ::CloseHandle(token);
  if (!known) return program;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;

  using win32::InstallationEntry;
  if (lets_others_change(program, InstallationEntry::program, user)) return program;
  auto entry = InstallationEntry::program_directory;
  for (std::filesystem::path path = program.parent_path();; path = path.parent_path()) {
    if (lets_others_change(path, entry, user)) return path;
    if (path == path.root_path() || path.parent_path() == path) return std::nullopt;
    entry = InstallationEntry::directory_above;
  }
}

}  // namespace setup
