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

// The content of the autostart entry: `existing` (the file as it is, if
// any) with its Type, Name and Exec keys of the [Desktop Entry] group set,
// every other line kept as it was — in particular a user's Hidden=true or
// X-GNOME-Autostart-enabled=false — or a new entry when there is none.
// Later repeats of those three keys are dropped, since a reader could take
// one of them for the value. A key the group lacks is added after its last
// key; a file without the group gets one at the top. `name` is escaped here, `exec_value` is taken
// as exec_value_for made it.
std::string refreshed_autostart_entry(std::optional<std::string_view> existing,
                                      std::string_view name, std::string_view exec_value);

}  // namespace setup
