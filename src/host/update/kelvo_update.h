/* The software-update framework's public interface, as the application's update bridge uses it.
 *
 * The framework is a shared library shipped in the application bundle's private frameworks folder,
 * "Contents/Frameworks/KelvoUpdate.framework/KelvoUpdate", loaded at run time with dlopen and looked
 * up by name (the entry points below are its "classes" and "methods"). It reads its feed address and
 * the Ed25519 public key of the update archives from the application bundle's "Contents/Info.plist"
 * ("SUFeedURL", "SUPublicEDKey") and checks, downloads, verifies and installs updates of that bundle.
 *
 * Threads: every entry point is called on the main thread (the thread that runs the default GLib
 * main context), and every delegate callback is delivered on that thread too. Work that takes time
 * (the feed, the download, unpacking) runs off the main thread inside the framework.
 *
 * Blocks: an action the framework hands to its delegate ("install now", "relaunch now") is a
 * reference-counted block. The delegate that keeps one calls kelvo_update_block_retain, and
 * kelvo_update_block_release when it no longer needs it; invoking runs the action on the calling
 * (main) thread. */
#ifndef KELVO_HOST_UPDATE_KELVO_UPDATE_H
#define KELVO_HOST_UPDATE_KELVO_UPDATE_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_update_block kelvo_update_block;
typedef struct kelvo_update_controller kelvo_update_controller;
typedef struct kelvo_update_updater kelvo_update_updater;

/* The kinds of check the framework may perform. */
typedef enum kelvo_update_check_kind {
  KELVO_UPDATE_CHECK_USER_INITIATED = 0,
  KELVO_UPDATE_CHECK_BACKGROUND = 1,  /* the scheduled background check */
  KELVO_UPDATE_CHECK_INFORMATION = 2, /* a probe that never installs */
} kelvo_update_check_kind;

/* The updater's delegate. Every member may be null; `self` is handed back unchanged. The framework
 * keeps the pointer to this structure (and `self`) for the controller's whole life. */
typedef struct kelvo_update_delegate {
  void* self;
  /* May a check of this kind be performed? */
  bool (*may_perform_check)(void* self, kelvo_update_check_kind kind);
  /* A valid update was found. */
  void (*did_find_valid_update)(void* self, const char* version);
  /* The update is about to be downloaded. */
  void (*will_download_update)(void* self);
  /* The downloaded and verified update will be installed when the application quits; invoking
   * `install_now` installs it at once (and relaunches). Answer true when the delegate takes charge
   * of invoking the block; false keeps the framework's own install-on-quit behaviour. */
  bool (*will_install_update_on_quit)(void* self, kelvo_update_block* install_now);
  /* The framework is about to relaunch the application. Answer true to postpone the relaunch until
   * the delegate invokes `relaunch`, false to relaunch now. */
  bool (*should_postpone_relaunch)(void* self, kelvo_update_block* relaunch);
  /* The application is being relaunched (it exits soon after). */
  void (*will_relaunch)(void* self);
  /* The update cycle was aborted with an error (message in English). */
  void (*did_abort_with_error)(void* self, const char* message);
  /* An update cycle (of any kind) finished. */
  void (*did_finish_update_cycle)(void* self);
} kelvo_update_delegate;

void kelvo_update_block_retain(kelvo_update_block* block);
void kelvo_update_block_release(kelvo_update_block* block);
void kelvo_update_block_invoke(kelvo_update_block* block);

/* The standard updater controller. `start_updater` false creates it without starting its updater.
 * `user_driver_delegate` must be null: the framework's own windows are used. Null when the
 * controller cannot be made (no readable bundle Info.plist, no feed address or key). */
kelvo_update_controller* kelvo_update_standard_controller_create(bool start_updater,
                                                                const kelvo_update_delegate* updater_delegate,
                                                                const void* user_driver_delegate);
/* The controller's updater; owned by the controller. */
kelvo_update_updater* kelvo_update_controller_updater(kelvo_update_controller* controller);
/* The user-initiated check ("Check for Updates…"): shows the framework's own windows. */
void kelvo_update_controller_check_for_updates(kelvo_update_controller* controller);

void kelvo_update_updater_set_automatically_checks(kelvo_update_updater* updater, bool on);
void kelvo_update_updater_set_automatically_downloads(kelvo_update_updater* updater, bool on);
/* Starts the updater (its schedule of background checks). False on failure, with an English
 * message in `error` (at most error_size - 1 bytes, NUL-terminated; nothing when null or 0). */
bool kelvo_update_updater_start(kelvo_update_updater* updater, char* error, size_t error_size);
/* A background check now (no windows; the delegate hears of it). */
void kelvo_update_updater_check_in_background(kelvo_update_updater* updater);

#ifdef __cplusplus
}
#endif

#endif
