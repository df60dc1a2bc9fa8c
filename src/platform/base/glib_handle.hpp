#pragma once
// Owning handles for GLib: a GObject reference, g_free'd memory, GBytes, GVariant and GError, each released
// once when the handle goes out of scope.
#include <glib-object.h>

#include <memory>

namespace platform::base {

template <auto Release>
struct GlibRelease {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};

// Takes over a reference the caller owns (a "transfer full" return); `GObjectPtr<T>(g_object_ref(p))` for
// one borrowed.
template <class T>
using GObjectPtr = std::unique_ptr<T, GlibRelease<g_object_unref>>;
template <class T = char>
using GFreePtr = std::unique_ptr<T, GlibRelease<g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, GlibRelease<g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, GlibRelease<g_variant_unref>>;
using GErrorPtr = std::unique_ptr<GError, GlibRelease<g_error_free>>;

// The handle for a reference the caller owns, its type deduced.
template <class T>
GObjectPtr<T> adopt(T* owned) {
  return GObjectPtr<T>(owned);
}

}  // namespace platform::base
