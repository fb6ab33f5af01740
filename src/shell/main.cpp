#include "host/webview/webview.hpp"
#include "shell/shell.hpp"

#include <sys/prctl.h>

int main() {
  // Before any other code of the application runs: another process of the same user can neither
  // trace this one nor read or write its memory, so the code the privileged helper judges is the
  // code that keeps running.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // And every piece of code it runs comes from a file the helper can judge: none is generated at
  // run time into memory no signature covers.
  host::webview::map_only_loaded_code();
  run();
}
