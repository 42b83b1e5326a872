// The parts of the Desktop Entry format the Linux autostart entry needs:
// quoting a program path for the Exec key, and refreshing an existing entry
// without losing what the user set in it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace setup {

// The value of an Exec key that runs exactly `program_path` with no
// arguments: quoted and escaped by the Desktop Entry rules (the reserved
// characters inside a quoted argument, "%" as "%%", then the escaping of a
// string value), so that the path can never be read as anything but one
// argument. Fails for a path that cannot be represented (not valid UTF-8, or
// holding control characters).
std::expected<std::string, std::string> exec_value_for(std::string_view program_path);

// The keys the launcher owns in its autostart entry.
struct AutostartKeys {
  // The display name and the icon's name in the icon theme: the same as the
  // application menu's entry, so that both show alike.
  std::string_view name;
  std::string_view icon;
  // The program the entry runs, with no arguments. It is named twice: by
  // Exec, and by TryExec, so that once the program is gone (the package
  // removed) desktops skip the entry rather than fail to run it at every
  // logon.
  std::string_view program_path;
};

// The content of the autostart entry: `existing` (the file as it is, if
// any) with its Type, Name, Icon, TryExec and Exec keys of the [Desktop
// Entry] group set, every other line kept as it was — in particular a user's
// Hidden=true or X-GNOME-Autostart-enabled=false — or a new entry when there
// is none. Later repeats of those keys are dropped, since a reader could
// take one of them for the value. A key the group lacks is added after its
// last key; a file without the group gets one at the top. Fails as
// exec_value_for does.
std::expected<std::string, std::string> refreshed_autostart_entry(
    std::optional<std::string_view> existing, const AutostartKeys& keys);

// Whether a session starts the program of the autostart entry `content` at
// logon: not when its [Desktop Entry] group says Hidden=true (how the XDG
// desktops' settings turn an entry off) or X-GNOME-Autostart-enabled=false
// (how GNOME's did).
bool autostart_entry_enabled(std::string_view content);

// `content` with the user's choice written as the desktops' settings write
// it: off sets Hidden=true in the [Desktop Entry] group; on removes every
// Hidden and X-GNOME-Autostart-enabled key of that group. Every other line is
// kept as it was.
std::string autostart_entry_with(std::string_view content, bool enabled);

}  // namespace setup
