/* A scripted stand-in of the update framework for the bridge's tests. It offers the framework's
 * interface (host/update/kelvo_update.h) and, besides, these functions through which a test plays
 * the framework's part: it fires the delegate callbacks, makes creation or start fail and counts
 * what the bridge asked of it. The test finds them by name in the loaded library. */
#ifndef KELVO_TESTS_UPDATE_DOUBLE_H
#define KELVO_TESTS_UPDATE_DOUBLE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Back to a fresh framework: no controller, no delegate, counters at zero, nothing failing. */
void kelvo_update_double_reset(void);
void kelvo_update_double_fail_controller(bool fail);
void kelvo_update_double_fail_start(bool fail);

int kelvo_update_double_controllers(void);       /* controllers created */
int kelvo_update_double_start_calls(void);
int kelvo_update_double_background_checks(void); /* background checks requested */
int kelvo_update_double_user_checks(void);       /* user-initiated checks started */
int kelvo_update_double_automatically_checks(void);    /* -1 never set, else 0 or 1 */
int kelvo_update_double_automatically_downloads(void); /* -1 never set, else 0 or 1 */

/* The delegate callbacks, as the framework would deliver them; the answers are the delegate's. */
bool kelvo_update_double_may_perform_check(int kind);
void kelvo_update_double_found_valid_update(void);
void kelvo_update_double_will_download(void);
bool kelvo_update_double_will_install_on_quit(void); /* hands over a new "install now" block */
bool kelvo_update_double_should_postpone_relaunch(void); /* hands over a new "relaunch" block */
void kelvo_update_double_will_relaunch(void);
void kelvo_update_double_abort(void);
void kelvo_update_double_finish_cycle(void);

int kelvo_update_double_invocations(void);  /* blocks invoked so far */
int kelvo_update_double_live_blocks(void);  /* blocks still referenced by anyone */
long kelvo_update_double_last_invoking_thread(void); /* kernel thread id of the last invocation */

#ifdef __cplusplus
}
#endif

#endif
