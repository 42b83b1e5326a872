// Whether other accounts can change the installation: what runs as the user
// at every login must be what the user (or the system) put there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace setup {

// The first of `program` and the directories above it that an account other
// than the user's (or the system's) can change, so as to replace what would
// run as this user; nothing when there is none. One implementation per OS.
std::optional<std::filesystem::path> changeable_by_others(const std::filesystem::path& program);

// Why nothing is registered to start at login from an installation of which
// other accounts can change `open`.
std::string changeable_installation_text(const std::filesystem::path& open);

}  // namespace setup
