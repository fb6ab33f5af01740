// Operation progress events. Every product operation reports through `installer::emit`, which
// sends the event "tesk-operation" through the process's `emit` hook (process_hooks.hpp): the shell
// wires it to every window at start-up; until then, and in tests that wire none, events are
// dropped. The same hook carries the application's other events (`send_event`).
#pragma once

#include "catalog/json_reader.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

namespace installer {

// The payload of "tesk-operation", written with its keys in this order.
struct OperationEvent {
  std::string productId;
  std::string phase;
  double progress = 0;
  std::string message;
};

inline constexpr std::string_view OPERATION_EVENT = "tesk-operation";

// Sends one event with a payload of compact JSON text; a failure to send is ignored.
void send_event(std::string_view event, std::string_view payload);

// Sends "tesk-operation" with the progress clamped to 0..1. Returns nothing and does not wait.
void emit(std::string_view product_id, std::string_view phase, double progress, std::string_view message);

}  // namespace installer

template <>
struct json_reader::Record<installer::OperationEvent> {
  using R = installer::OperationEvent;
  static constexpr std::string_view name = "OperationEvent";
  static constexpr auto fields = std::make_tuple(field("productId", &R::productId), field("phase", &R::phase),
                                                 field("progress", &R::progress), field("message", &R::message));
};
