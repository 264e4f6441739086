#pragma once
// Owning pointers for C library objects that are released by a free function:
//
//   using BioPtr = base::CPtr<BIO, BIO_free>;
//   BioPtr bio(BIO_new(BIO_s_mem()));
//
// Header only: the free function is a template argument, so nothing here links the C library.
#include <memory>

namespace talvex::infrastructure::base {

// Calls Free on a non-null pointer (std::unique_ptr never passes a null one).
template <auto Free>
struct CDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using CPtr = std::unique_ptr<T, CDeleter<Free>>;

}  // namespace talvex::infrastructure::base
