// The entry is edited line by line rather than through GKeyFile, because
// GKeyFile refuses a file with a key above its first group or a line that is
// no key, merges a repeated group, leaves the earlier of two lines of a key
// in place when it sets that key, and writes back the user's CRLF line ends,
// blanks around "=" and invalid UTF-8 changed.
#include "setup/desktop_entry.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "os/text.h"

namespace setup {
namespace {

constexpr std::string_view kGroupHeader = "[Desktop Entry]";

// The escaping of a string value in a key file. A leading space is escaped
// too, since readers strip the blanks around "=".
std::string key_file_string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += out.empty() ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// With "\r", a file written with CRLF line ends is read like any other.
constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool is_group_header(std::string_view line) { return trimmed(line).starts_with('['); }

// The key of a "key=value" line; empty for a header, a comment or a blank
// line. Readers ignore the blanks around the key, so this does too.
std::string_view key_of(std::string_view line) {
  const std::string_view text = trimmed(line);
  if (text.empty() || text.starts_with('#') || text.starts_with('[')) return {};
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return {};
  return trimmed(text.substr(0, equals));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct Setting {
  std::string_view key;
  std::string line;
  bool written = false;
};

Setting* setting_for(std::span<Setting> settings, std::string_view key) {
  for (auto& setting : settings) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

}  // namespace

std::expected<std::string, std::string> exec_value_for(std::string_view program_path) {
  if (program_path.empty()) return std::unexpected("the program path is empty");
  if (!os::is_valid_utf8(program_path)) {
    return std::unexpected("the program path " + os::diagnostic_form(program_path) +
                           " is not valid UTF-8");
  }
  if (has_control_character(program_path)) {
    return std::unexpected("the program path " + os::diagnostic_form(program_path) +
                           " holds a control character");
  }
  // "%" introduces a field code anywhere in an Exec value, even inside
  // quotes, so it is doubled inside the quoted argument too.
  std::string command = "\"";
  for (const char c : program_path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') command += '\\';
    command += c;
    if (c == '%') command += '%';
  }
  command += '"';
  return key_file_string_value(command);
}

std::expected<std::string, std::string> refreshed_autostart_entry(
    std::optional<std::string_view> existing, const AutostartKeys& keys) {
  const auto exec = exec_value_for(keys.program_path);
  if (!exec) return std::unexpected(exec.error());
  std::array<Setting, 5> settings{{
      {"Type", "Type=Application"},
      {"Name", "Name=" + key_file_string_value(keys.name)},
      {"Icon", "Icon=" + key_file_string_value(keys.icon)},
      // Readers look TryExec up as a file name and never split it as a
      // command line, so it takes none of Exec's quoting: a quote would be
      // part of the name, and the entry would be skipped for good.
      {"TryExec", "TryExec=" + key_file_string_value(keys.program_path)},
      {"Exec", "Exec=" + *exec},
  }};

  std::vector<std::string_view> lines = split_lines(existing.value_or(""));
  bool has_group = false;
  for (const auto line : lines) has_group = has_group || trimmed(line) == kGroupHeader;
  // Keys above the first header belong to no group; they become part of the
  // new group, where a stale Exec among them is replaced like any other.
  if (!has_group) lines.insert(lines.begin(), kGroupHeader);

  std::vector<std::string> out;
  bool in_group = false, in_first_group = false, seen_group = false;
  // Where the missing keys go: after the last key of the first group.
  std::size_t insert_at = 0;
  for (const auto line : lines) {
    if (is_group_header(line)) {
      // Readers merge a repeated group into the first, so the keys of every
      // [Desktop Entry] group are handled alike.
      in_group = trimmed(line) == kGroupHeader;
      in_first_group = in_group && !seen_group;
      seen_group = seen_group || in_group;
      out.emplace_back(line);
      if (in_first_group) insert_at = out.size();
      continue;
    }
    Setting* setting = in_group ? setting_for(settings, key_of(line)) : nullptr;
    if (setting == nullptr) {
      out.emplace_back(line);
    } else if (!setting->written) {
      out.push_back(setting->line);
      setting->written = true;
    } else {
      continue;  // a later duplicate, which a reader could take for the value
    }
    if (in_first_group && !key_of(line).empty()) insert_at = out.size();
  }

  std::vector<std::string> missing;
  for (const auto& s : settings) {
    if (!s.written) missing.push_back(s.line);
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), missing.begin(), missing.end());

  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

namespace {

constexpr std::string_view kHidden = "Hidden";
constexpr std::string_view kGnomeEnabled = "X-GNOME-Autostart-enabled";

// The value of a "key=value" line, without the blanks around it.
std::string_view value_of(std::string_view line) {
  const std::string_view text = trimmed(line);
  return trimmed(text.substr(text.find('=') + 1));
}

// A key file's boolean, as GLib reads one.
std::optional<bool> boolean_of(std::string_view value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

// Calls `each` with every line of `content` and whether it is a key line of
// a [Desktop Entry] group.
template <class Each>
void for_each_line(std::string_view content, Each each) {
  bool in_group = false;
  for (const auto line : split_lines(content)) {
    if (is_group_header(line)) in_group = trimmed(line) == kGroupHeader;
    each(line, in_group && !key_of(line).empty());
  }
}

}  // namespace

bool autostart_entry_enabled(std::string_view content) {
  bool enabled = true;
  for_each_line(content, [&](std::string_view line, bool is_entry_key) {
    if (!is_entry_key) return;
    const std::string_view key = key_of(line);
    const std::optional<bool> value = boolean_of(value_of(line));
    if (key == kHidden && value == true) enabled = false;
    if (key == kGnomeEnabled && value == false) enabled = false;
  });
  return enabled;
}

std::string autostart_entry_with(std::string_view content, bool enabled) {
  std::string text;
  bool hidden_written = false;
  for_each_line(content, [&](std::string_view line, bool is_entry_key) {
    const std::string_view key = is_entry_key ? key_of(line) : std::string_view();
    if (key == kHidden || (enabled && key == kGnomeEnabled)) {
      if (enabled || hidden_written) return;
      text += "Hidden=true\n";
      hidden_written = true;
      return;
    }
    text += line;
    text += '\n';
    // The key goes right under the group's header when the group lacks it.
    if (!enabled && !hidden_written && trimmed(line) == kGroupHeader) {
      text += "Hidden=true\n";
      hidden_written = true;
    }
  });
  if (!enabled && !hidden_written) text.insert(0, std::string(kGroupHeader) + "\nHidden=true\n");
  return text;
}

}  // namespace setup
