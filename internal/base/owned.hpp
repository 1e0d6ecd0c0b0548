// A deleter for std::unique_ptr that calls a C library's free function, so
// that an owning pointer to a C object is one alias:
//   using bioPtr = std::unique_ptr<BIO, base::FreeWith<BIO_free>>;
#pragma once

namespace tesk::base {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace tesk::base
