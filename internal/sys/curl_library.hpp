// libcurl, opened when a command first needs it instead of at every start
// of a program (it brings some twenty-five libraries whose loading cost more
// than most commands themselves). curl_library.cpp defines, under their own
// names and with the declarations of <curl/curl.h>, the libcurl functions
// tesk calls; each forwards to the installed library, opened on the first
// call. Code keeps calling libcurl as usual; a new libcurl function it calls
// is added there, or the link fails naming it. Without the library, the
// calls fail as libcurl's own do on a missing handle (no easy handle, no URL
// handle, CURLUE_BAD_HANDLE), and the error texts name the library.
#pragma once

#include "internal/base/error.hpp"

namespace tesk::sys {

// The library's file name, as the loader looks it up.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// Opens libcurl unless it is open: ok, or "cannot load libcurl.so.4: <the
// loader's reason>" when the library or a function tesk calls is missing.
// Safe on any thread; the library stays open for the life of the process.
base::Status LoadCurl();

// Tests only, before anything in the process needs libcurl: the file the
// loader opens in its place (a file that is nowhere stands for a host
// without libcurl).
void UseCurlLibraryFile(const char* file);

}  // namespace tesk::sys
