// One owner for handles that a C library gives out with its own free
// function: `CHandle<CURLU, curl_url_cleanup> url(curl_url());` frees the
// handle on every path out of the scope, early returns included. GLib code
// uses GLib's own g_autoptr / g_autofree instead.
#pragma once

#include <memory>

namespace quillet_lib {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) Free(handle);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace quillet_lib
