// The escaping behind the Exec and TryExec keys: a program path quoted for
// the command line, then escaped as a key-file string value. Kept apart from
// desktop_entry.h and free of <expected>, so that the fuzzing build, whose
// clang cannot compile <expected>, checks this very code against GLib's
// parsers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/text.h"

namespace setup {

// The escaping of a string value in a key file. A leading space is escaped
// too, since readers strip the blanks around "=".
inline std::string key_file_string_value(std::string_view text) {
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

// Why a program path has no Exec value; kNone when it has one.
enum class ExecRefusal { kNone, kEmpty, kNotUtf8, kControlCharacter };

inline ExecRefusal exec_refusal(std::string_view program_path) {
  if (program_path.empty()) return ExecRefusal::kEmpty;
  if (!os::is_valid_utf8(program_path)) return ExecRefusal::kNotUtf8;
  for (const char c : program_path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return ExecRefusal::kControlCharacter;
  }
  return ExecRefusal::kNone;
}

// The Exec value that runs exactly `program_path` with no arguments, or
// nothing when exec_refusal refuses the path. The path is enclosed in double
// quotes with the characters a quoted argument reserves preceded by a
// backslash; then every "%" is doubled, since it introduces a field code
// anywhere in an Exec value, even inside quotes; then the whole is escaped
// as a string value.
inline std::optional<std::string> exec_value(std::string_view program_path) {
  if (exec_refusal(program_path) != ExecRefusal::kNone) return std::nullopt;
  std::string command = "\"";
  for (const char c : program_path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') command += '\\';
    command += c;
    if (c == '%') command += '%';
  }
  command += '"';
  return key_file_string_value(command);
}

// The value of a TryExec key that names `program_path`: the path as a plain
// string value. Readers look the value up as a file name and never split it
// as a command line, so it takes none of Exec's quoting; a quote here would
// be part of the name, and the entry would be skipped for good. Meant for
// the paths that exec_value accepts.
inline std::string try_exec_value(std::string_view program_path) {
  return key_file_string_value(program_path);
}

}  // namespace setup
