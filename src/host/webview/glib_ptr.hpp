// Sole ownership of GLib-style references and allocations: released by their own function when
// the owner goes, so no early return or exception leaks one.
#pragma once

#include <memory>

#include <glib-object.h>

namespace host::webview::detail {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* pointer) const {
    Release(pointer);
  }
};

// `GOwned<GBytes, g_bytes_unref>`; GObjects and g_malloc'd memory have shorthands below.
template <class T, auto Release>
using GOwned = std::unique_ptr<T, Releaser<Release>>;

template <class T>
using GObjectPtr = GOwned<T, g_object_unref>;

using GCharPtr = GOwned<char, g_free>;

}  // namespace host::webview::detail
