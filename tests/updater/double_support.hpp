// The scripted update framework as a test reaches it: its functions found by name in the library
// the bridge loads from the test bundle's Frameworks folder.
#pragma once

#include "update_double.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace update_double {

// Script holds one function pointer per scripted-double entry point, each typed through decltype
// of its declaration in update_double.h, so a signature change there changes the pointer type
// here. A member stays null when its symbol was not found, and all stay null when the library
// failed to open; the failures recorded by find and script are the sign of this before a test
// calls through one.
struct Script {
  decltype(&kelvo_update_double_reset) reset;
  decltype(&kelvo_update_double_fail_controller) fail_controller;
  decltype(&kelvo_update_double_fail_start) fail_start;
  decltype(&kelvo_update_double_controllers) controllers;
  decltype(&kelvo_update_double_start_calls) start_calls;
  decltype(&kelvo_update_double_background_checks) background_checks;
  decltype(&kelvo_update_double_user_checks) user_checks;
  decltype(&kelvo_update_double_automatically_checks) automatically_checks;
  decltype(&kelvo_update_double_automatically_downloads) automatically_downloads;
  decltype(&kelvo_update_double_may_perform_check) may_perform_check;
  decltype(&kelvo_update_double_found_valid_update) found_valid_update;
  decltype(&kelvo_update_double_will_download) will_download;
  decltype(&kelvo_update_double_will_install_on_quit) will_install_on_quit;
  decltype(&kelvo_update_double_should_postpone_relaunch) should_postpone_relaunch;
  decltype(&kelvo_update_double_will_relaunch) will_relaunch;
  decltype(&kelvo_update_double_abort) abort;
  decltype(&kelvo_update_double_finish_cycle) finish_cycle;
  decltype(&kelvo_update_double_invocations) invocations;
  decltype(&kelvo_update_double_live_blocks) live_blocks;
  decltype(&kelvo_update_double_last_invoking_thread) last_invoking_thread;
};

// Looks the name up in the opened library and stores it, cast to the slot's own pointer type. A
// missing symbol leaves the slot null and records a non-fatal failure, so the lookup of the
// remaining names goes on and every missing name is reported in the same run.
template <class F>
void find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (!slot) ADD_FAILURE() << "the update double lacks " << name;
}

// The double at KELVO_UPDATE_DOUBLE (the same library, and so the same state, the bridge opens).
inline const Script& script() {
  // As a function-local static, the lambda runs once per process, on the first call, and every
  // later call returns the same table.
  static const Script s = [] {
    Script found{};
    // RTLD_NOW resolves all of the library's symbols at open, so unresolved references fail here
    // with a dlerror message rather than at a later call; RTLD_LOCAL keeps its symbols out of the
    // global lookup.
    void* library = dlopen(KELVO_UPDATE_DOUBLE, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      ADD_FAILURE() << dlerror();
      // The all-null table is cached like a full one, so later calls of script() return it without
      // retrying and record no further failure.
      return found;
    }
    // The strings must match the exported names exactly; the functions are declared extern "C", so
    // no mangled names are involved.
    find(library, "kelvo_update_double_reset", found.reset);
    find(library, "kelvo_update_double_fail_controller", found.fail_controller);
    find(library, "kelvo_update_double_fail_start", found.fail_start);
    find(library, "kelvo_update_double_controllers", found.controllers);
    find(library, "kelvo_update_double_start_calls", found.start_calls);
    find(library, "kelvo_update_double_background_checks", found.background_checks);
    find(library, "kelvo_update_double_user_checks", found.user_checks);
    find(library, "kelvo_update_double_automatically_checks", found.automatically_checks);
    find(library, "kelvo_update_double_automatically_downloads", found.automatically_downloads);
    find(library, "kelvo_update_double_may_perform_check", found.may_perform_check);
    find(library, "kelvo_update_double_found_valid_update", found.found_valid_update);
    find(library, "kelvo_update_double_will_download", found.will_download);
    find(library, "kelvo_update_double_will_install_on_quit", found.will_install_on_quit);
    find(library, "kelvo_update_double_should_postpone_relaunch", found.should_postpone_relaunch);
    find(library, "kelvo_update_double_will_relaunch", found.will_relaunch);
    find(library, "kelvo_update_double_abort", found.abort);
    find(library, "kelvo_update_double_finish_cycle", found.finish_cycle);
    find(library, "kelvo_update_double_invocations", found.invocations);
    find(library, "kelvo_update_double_live_blocks", found.live_blocks);
    find(library, "kelvo_update_double_last_invoking_thread", found.last_invoking_thread);
    return found;
  }();
  return s;
}

}  // namespace update_double
