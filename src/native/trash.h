/* The native bridge to the Bin: moves an item to the user's Trash. Returns 0 when it was moved and
 * 1 otherwise, with an English message copied into the caller's buffer (at most size - 1 bytes,
 * NUL-terminated at position size - 1; nothing is written when the buffer is null or its size 0). */
#ifndef KELVO_NATIVE_TRASH_H
#define KELVO_NATIVE_TRASH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `bundle_path`: the application bundle, as NUL-terminated UTF-8. */
int kelvo_trash_application(const char* bundle_path, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
