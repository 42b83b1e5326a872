/*
 * Tracks the current action through nested scopes, each saving the previous pointer and restoring
 * it at its end.
 */
#include "shell/gtk/user_action.h"

namespace shell::gtk {
namespace {

const UserAction* handled = nullptr;

}  // namespace

const UserAction* current_user_action() { return handled; }

const char* current_startup_id() {
  return handled != nullptr && !handled->startup_id.empty() ? handled->startup_id.c_str() : nullptr;
}

HandlingUserAction::HandlingUserAction(UserAction action) : action_(action), outer_(handled) {
  // The member's address, since the parameter does not outlive construction.
  handled = &action_;
}

// Scopes must end innermost first, or `handled` is left dangling.
HandlingUserAction::~HandlingUserAction() { handled = outer_; }

}  // namespace shell::gtk
