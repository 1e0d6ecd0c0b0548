// A shared library opened while the program runs, for the few libraries tesk
// loads only when a command first needs them (libcurl, GMime): it is opened
// once, its functions are found by name, and it stays open for the life of
// the process. What went wrong reads "cannot load <file>: <the loader's
// reason>".
#pragma once

#include <string>

namespace tesk::sys {

class DynamicLibrary {
 public:
  // Opens `file` as the loader looks it up, binding every symbol at once and
  // keeping them out of the program's own namespace.
  explicit DynamicLibrary(const char* file);

  // Sets `fn` to the library's function `name`. After the first failure
  // nothing more is looked up, and error() names it.
  template <class F>
  void Find(const char* name, F*& fn) {
    if (ok()) fn = reinterpret_cast<F*>(symbol(name));
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void* symbol(const char* name);

  const char* file_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace tesk::sys
