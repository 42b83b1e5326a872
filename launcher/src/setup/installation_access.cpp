/*
 * Puts a path, such as changeable_by_others returns, into a lowercase message fragment; no access
 * is checked here.
 */
#include "setup/installation_access.h"

#include "os/text.h"

namespace setup {

std::string changeable_installation_text(const std::filesystem::path& open) {
  return "other accounts can change " + os::diagnostic_form(os::path_text(open)) +
         ", and with it what would run at your login";
}

}  // namespace setup
