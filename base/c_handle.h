// Ownership of a handle from a C library: CHandle<T, free_fn> is a unique_ptr
// whose deleter calls the library's own release function, so every wrapper
// spells its handles the same way instead of writing a deleter per type.
#pragma once

#include <memory>

namespace dazo {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace dazo
