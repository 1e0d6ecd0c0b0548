/*
 * Defines libcurl's own functions under their own names and forwards each one to a copy of libcurl
 * opened while the program runs. The first call to any of them, or to LoadCurl, runs open()
 * through the function-local static in curl(). open() opens the file named by libraryFile and
 * looks up every entry point. The result, either pointers or an error text, then stays fixed for
 * the life of the process. Each forwarder tests ok() first; when the library is missing it returns
 * the value libcurl gives for a bad or absent handle, and the strerror functions return the load
 * error text.
 */
#include "internal/sys/curl_library.hpp"

#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "internal/sys/dynamic_library.hpp"

namespace tesk::sys {
namespace {

// The functions of the opened library, or why it could not be opened.
struct Curl {
  // Copied from DynamicLibrary::error(). Lookups stop at the first failure, so when this is set
  // some pointers below may still be null; nothing may call through them unless ok() is true.
  std::string error;  // empty once every function below is found
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;

  bool ok() const { return error.empty(); }
};

// Read only by open(), so UseCurlLibraryFile has an effect only if it is called before the first
// call to curl().
const char* libraryFile = kCurlLibrary;

// lib is never closed, so the pointers copied out of it stay valid after it goes out of scope
// here.
Curl open() {
  Curl c;
  DynamicLibrary lib(libraryFile);
  lib.Find("curl_global_init", c.global_init);
  lib.Find("curl_easy_init", c.easy_init);
  lib.Find("curl_easy_setopt", c.easy_setopt);
  lib.Find("curl_easy_perform", c.easy_perform);
  lib.Find("curl_easy_cleanup", c.easy_cleanup);
  lib.Find("curl_easy_reset", c.easy_reset);
  lib.Find("curl_easy_getinfo", c.easy_getinfo);
  lib.Find("curl_easy_strerror", c.easy_strerror);
  lib.Find("curl_free", c.free);
  lib.Find("curl_slist_append", c.slist_append);
  lib.Find("curl_slist_free_all", c.slist_free_all);
  lib.Find("curl_url", c.url);
  lib.Find("curl_url_cleanup", c.url_cleanup);
  lib.Find("curl_url_get", c.url_get);
  lib.Find("curl_url_set", c.url_set);
  lib.Find("curl_url_strerror", c.url_strerror);
  c.error = lib.error();
  return c;
}

const Curl& curl() {
  // A function-local static, so the language runs open() once even when threads race on the first
  // call. A failed load is kept as well, so the library is never tried again in this process.
  static const Curl loaded = open();
  return loaded;
}

}  // namespace

base::Status LoadCurl() {
  if (!curl().ok()) return base::Fail(base::Error(curl().error));
  return base::Ok();
}

void UseCurlLibraryFile(const char* file) { libraryFile = file; }

}  // namespace tesk::sys

// libcurl's own entry points, forwarding to the opened library. Without it
// they answer as libcurl does for a missing handle.
using tesk::sys::curl;

CURLcode curl_global_init(long flags) { return curl().ok() ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return curl().ok() ? curl().easy_init() : nullptr; }

// The value's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().ok()) return CURLE_FAILED_INIT;
  const auto set = curl().easy_setopt;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = CURLE_OK;
  // Option numbers are a type base plus an index. Below CURLOPTTYPE_OBJECTPOINT the value is a
  // long; after that come object pointers, then function pointers, then curl_off_t, and from
  // CURLOPTTYPE_BLOB on a pointer again. Reading the wrong type from a va_list is undefined, so
  // these bounds must follow the order of libcurl's headers.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = set(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = set(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = set(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = set(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = set(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().ok() ? curl().easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* handle) {
  if (curl().ok()) curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (curl().ok()) curl().easy_reset(handle);
}

// Every piece of information is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl().ok()) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // The one extra argument is taken as void* and passed on unchanged. The va_list is ended before
  // the call because nothing more is read from it.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return curl().easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  // Without the library, the load error is returned in place of libcurl's text. It lives in the
  // static Curl, so the pointer stays valid for the process's life.
  return curl().ok() ? curl().easy_strerror(code) : curl().error.c_str();
}

void curl_free(void* p) {
  if (curl().ok()) curl().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  return curl().ok() ? curl().slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().ok()) curl().slist_free_all(list);
}

CURLU* curl_url(void) { return curl().ok() ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (curl().ok()) curl().url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  // CURLUE_BAD_HANDLE is what libcurl itself returns for a null URL handle, so callers need no
  // separate path for a missing library.
  return curl().ok() ? curl().url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return curl().ok() ? curl().url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  return curl().ok() ? curl().url_strerror(code) : curl().error.c_str();
}
