// The Bin is the freedesktop.org Trash, reached through GIO: the item is moved into the Trash of
// its volume with its record of where it came from, as the desktop's file manager does it.
#include "native/trash.h"

#include "native/install_service_internal.hpp"

#include <gio/gio.h>

#include <string>

extern "C" int kelvo_trash_application(const char* bundle_path, char* error, size_t error_size) {
  if (bundle_path == nullptr || bundle_path[0] == '\0') {
    kelvo_native::copy_text("The Kelvo Tesk application path is invalid.", error, error_size);
    return 1;
  }
  GFile* item = g_file_new_for_path(bundle_path);
  GError* failure = nullptr;
  const gboolean moved = g_file_trash(item, nullptr, &failure);
  g_object_unref(item);
  if (moved) return 0;
  if (failure == nullptr) {
    kelvo_native::copy_text("Kelvo Tesk could not be moved to the Bin.", error, error_size);
    return 1;
  }
  const std::string description = failure->message != nullptr ? failure->message : "";
  g_error_free(failure);
  kelvo_native::copy_text(description.empty() ? "Unknown installer error." : description, error, error_size);
  return 1;
}
