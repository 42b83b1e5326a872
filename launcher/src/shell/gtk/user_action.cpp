#include "shell/gtk/user_action.h"

namespace shell::gtk {
namespace {

const UserAction* handled = nullptr;

}  // namespace

const UserAction* current_user_action() { return handled; }

HandlingUserAction::HandlingUserAction(UserAction action) : action_(action), outer_(handled) {
  handled = &action_;
}

HandlingUserAction::~HandlingUserAction() { handled = outer_; }

}  // namespace shell::gtk
