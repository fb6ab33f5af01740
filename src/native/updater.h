/* The native bridge to the software-update framework shipped in the bundle's private frameworks
 * folder. Every entry point does its work on the main thread (the thread running the default GLib
 * main context): at once when called there, otherwise it hands the work over and waits for it, so it
 * must never be called from a thread the main thread is waiting for.
 *
 * The callbacks are the back end's: may the application restart now (claiming the restart when the
 * answer is true and `claim` is set), a restart was abandoned, and the update stage changed
 * (0 idle, 1 found, 2 downloading, 3 waiting, 4 restarting). They are called on the main thread. */
#ifndef KELVO_NATIVE_UPDATER_H
#define KELVO_NATIVE_UPDATER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kelvo_updater_result {
  KELVO_UPDATER_OK = 0,
  KELVO_UPDATER_UNAVAILABLE = 1,   /* the framework or its controller is not available */
  KELVO_UPDATER_START_FAILED = 2,  /* the framework's updater did not start */
} kelvo_updater_result;

typedef bool (*kelvo_updater_can_restart_fn)(bool claim);
typedef void (*kelvo_updater_cancel_restart_fn)(void);
typedef void (*kelvo_updater_report_status_fn)(int32_t stage);

/* Configures the updater (automatic checks, downloads, installation) and hands it the callbacks,
 * starting it on the first successful call; a background check is requested right after that first
 * start when checks are on. */
int32_t kelvo_updater_initialise(bool check, bool download, bool install, kelvo_updater_can_restart_fn can_restart,
                                 kelvo_updater_cancel_restart_fn cancel_restart,
                                 kelvo_updater_report_status_fn report_status);
/* Performs a pending installation or relaunch when the back end allows a restart. Returns 0. */
int32_t kelvo_updater_tick(void);
/* Starts a user-initiated check with the framework's own windows. */
int32_t kelvo_updater_check(void);
/* Called when the application exits; has no effect. */
void kelvo_updater_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
