// Linux: what the guard of a backend's process group keeps open for as long
// as it runs. Linux files only.
#pragma once

namespace os::detail {

// Every guard started from now on keeps `fd` open (as its standard output)
// until it ends: a file lock on it then lasts until the last process the
// launcher started is gone, not only until the launcher is. -1: none.
void keep_open_in_guards(int fd);

}  // namespace os::detail
