#include "installer/events.hpp"

#include "runtime/utf8.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace installer {

namespace {

std::mutex sink_mutex;
std::shared_ptr<const EventSink> current_sink;

}  // namespace

void set_event_sink(EventSink sink) {
  auto next = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
}

void send_event(std::string_view event, std::string_view payload) {
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (!sink) return;
  try {
    (*sink)(event, payload);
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
