/*
 * Implements DynamicLibrary with dlopen and dlsym, keeping only the first failure in error_.
 */
#include "internal/sys/dynamic_library.hpp"

#include <dlfcn.h>

#include "internal/base/format.hpp"

namespace tesk::sys {
namespace {

std::string loaderError(const char* file) {
  // dlerror returns the last loader error and clears it; a null result falls back to a fixed text.
  const char* why = dlerror();
  return base::Format("cannot load %s: %s", file, why != nullptr ? why : "unknown error");
}

}  // namespace

DynamicLibrary::DynamicLibrary(const char* file) : file_(file) {
  handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = loaderError(file);
}

void* DynamicLibrary::symbol(const char* name) {
  void* found = dlsym(handle_, name);
  if (found == nullptr) error_ = loaderError(file_);
  return found;
}

}  // namespace tesk::sys
