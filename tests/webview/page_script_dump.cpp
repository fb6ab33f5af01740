// Prints the script the framework injects into every page, for the page-side tests under Node.
#include <iostream>

#include "host/webview/page_script.hpp"

int main() {
  std::cout << host::webview::detail::page_script;
  return 0;
}
