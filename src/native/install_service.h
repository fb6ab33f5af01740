/* The native bridge to the install service and the privileged helper: plain functions that return a
 * small integer code and copy an English text into the caller's buffer (at most size - 1 bytes, always
 * NUL-terminated at position size - 1; nothing is written when the buffer is null or its size 0).
 * The state functions answer a kelvo_installer_state, the helper calls a kelvo_helper_result. */
#ifndef KELVO_NATIVE_INSTALL_SERVICE_H
#define KELVO_NATIVE_INSTALL_SERVICE_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The install service's state. */
enum kelvo_installer_state {
  KELVO_INSTALLER_ENABLED = 0,             /* registered and enabled */
  KELVO_INSTALLER_REGISTRATION_FAILED = 1, /* kelvo_enable_installer only; text in the buffer */
  KELVO_INSTALLER_UNAVAILABLE = 2,
  KELVO_INSTALLER_NOT_REGISTERED = 3,
  KELVO_INSTALLER_AWAITING_APPROVAL = 4,   /* awaiting the user's approval */
  KELVO_INSTALLER_SYSTEM_TOO_OLD = 5       /* system older than macOS 13 */
};

/* The result of a call to the privileged helper. */
enum kelvo_helper_result {
  KELVO_HELPER_SUCCEEDED = 0,
  KELVO_HELPER_FAILED = 1,       /* text in the buffer */
  KELVO_HELPER_NOT_AVAILABLE = 2
};

int kelvo_installer_status(void);
int kelvo_enable_installer(char* error, size_t error_size);
int kelvo_helper_install(const char* product, const char* package, bool audio_unit, bool vst3, bool standalone,
                         char* error, size_t error_size);
int kelvo_helper_uninstall(const char* product, int standalone, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
