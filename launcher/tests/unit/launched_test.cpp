// What the end-to-end tests read of the launcher's standard error: its own
// lines and what it relays, without the libraries' notes about the desktop.
#include <gtest/gtest.h>

#include <string>

#include "support/launched.h"

namespace {

using testing_support::without_library_notes;

// Each row passes one whole text through without_library_notes() and compares every byte of the
// result. A note goes together with the one empty line directly before it, while an empty line
// between relayed lines stays. Gtk-CRITICAL is kept, so a mistake in the program's own calls still
// shows in what the tests read.
TEST(LaunchedTest, StandardErrorIsReadWithoutTheLibrariesNotes) {
  const std::string a11y =
      "(wendra-server:4242): dbind-WARNING **: 10:31:13.880: AT-SPI: Error retrieving "
      "accessibility bus address: org.freedesktop.DBus.Error.ServiceUnknown: The name "
      "org.a11y.Bus was not provided by any .service files\n";
  const struct {
    const char* name;
    // Strings rather than char pointers, because some rows join a11y at run time. In the second
    // row the first line feed after "a" ends that line and the second goes with the note.
    std::string written, read;
  } cases[] = {
      {"a warning with its empty line, before the launcher's line",
       "\n" + a11y + "[KIVO] ERROR: x\n", "[KIVO] ERROR: x\n"},
      {"between relayed lines", "[SERVER] a\n\n" + a11y + "[SERVER] b\n",
       "[SERVER] a\n[SERVER] b\n"},
      {"a relayed empty line stays", "[SERVER] a\n\n[SERVER] b\n", "[SERVER] a\n\n[SERVER] b\n"},
      {"without a domain or a program name",
       "\n** (process:7): WARNING **: 10:31:13.880: no theme\n", ""},
      {"a message", "(wendra-server:7): Gtk-Message: 10:31:13.880: Failed to load module\n", ""},
      {"a critical is the program's mistake",
       "\n(wendra-server:7): Gtk-CRITICAL **: 10:31:13.880: gtk_widget_show: assertion\n",
       "\n(wendra-server:7): Gtk-CRITICAL **: 10:31:13.880: gtk_widget_show: assertion\n"},
      {"a relayed line in parentheses", "(node:12) Warning: something\n",
       "(node:12) Warning: something\n"},
      {"a line not yet ended", "[SERVER] part", "[SERVER] part"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_library_notes(c.written), c.read) << c.name;
  }
}

}  // namespace
