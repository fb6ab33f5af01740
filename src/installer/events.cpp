#include "installer/events.hpp"

#include "installer/process_hooks.hpp"
#include "runtime/utf8.hpp"

#include <algorithm>

namespace installer {

void send_event(std::string_view event, std::string_view payload) {
  const auto hooks = app::process_hooks();
  if (!hooks->emit) return;
  try {
    hooks->emit(event, payload);
  } catch (...) {
    // A failure to deliver an event never affects the operation.
  }
}

void emit(std::string_view product_id, std::string_view phase, double progress, std::string_view message) {
  // Messages carry paths and tools' output: invalid sequences are replaced rather than the event
  // dropped, since every announced operation must end with "completed" or "failed".
  OperationEvent event{runtime::utf8_lossy(product_id), runtime::utf8_lossy(phase),
                       std::min(std::max(0.0, progress), 1.0), runtime::utf8_lossy(message)};
  if (auto payload = json_reader::write(event)) send_event(OPERATION_EVENT, *payload);
}

}  // namespace installer
