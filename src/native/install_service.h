/* The native bridge to the install service and the privileged helper: plain functions that return a
 * small integer code and copy an English text into the caller's buffer (at most size - 1 bytes, always
 * NUL-terminated at position size - 1; nothing is written when the buffer is null or its size 0).
 *
 * Native state codes: 0 registered and enabled, 1 registration failed (kelvo_enable_installer only),
 * 2 unavailable, 3 not registered, 4 awaiting the user's approval, 5 system older than macOS 13.
 * Helper call results: 0 success, 1 failure (text in the buffer), 2 helper not available. */
#ifndef KELVO_NATIVE_INSTALL_SERVICE_H
#define KELVO_NATIVE_INSTALL_SERVICE_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int kelvo_installer_status(void);
int kelvo_enable_installer(char* error, size_t error_size);
int kelvo_helper_install(const char* product, const char* package, bool audio_unit, bool vst3, bool standalone,
                         char* error, size_t error_size);
int kelvo_helper_uninstall(const char* product, int standalone, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
