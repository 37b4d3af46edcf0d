#pragma once

#include <memory>

namespace vd {

// Sole ownership of an object of a C library that frees it with a function
// of its own (its result, if any, is of no use at that point):
//   using X509Ptr = Owned<X509, X509_free>;
template <class T, auto Free>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

}  // namespace vd
