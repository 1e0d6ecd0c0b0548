// GMime (with GLib and GObject), opened when a mail is first read instead of
// at every start of a program: only the reading of exchange mail needs it,
// and loading it with its libraries cost more than most commands
// themselves. gmime_library.cpp defines, under their own names and with the
// declarations of <gmime/gmime.h>, the GMime and GLib functions tesk calls
// (the type-check macros included); each forwards to the installed library,
// opened on the first call. Code keeps calling GMime as usual after
// LoadGMime succeeded; a new function it calls is added there, or the link
// fails naming it.
#pragma once

#include "internal/base/error.hpp"

namespace tesk::exchange {

// The library's file name, as the loader looks it up.
inline constexpr const char* kGMimeLibrary = "libgmime-3.0.so.0";

// Opens GMime unless it is open: ok, or "cannot load libgmime-3.0.so.0:
// <the loader's reason>" when the library or a function tesk calls is
// missing. Safe on any thread; the library stays open for the life of the
// process. Calling a GMime function after it failed ends the process.
base::Status LoadGMime();

}  // namespace tesk::exchange
