// What an attacker's code does once it runs: asks the privileged helper to remove a product and
// reports whether it was answered ("served", "refused: <error>" or "no reply").
#pragma once

#include "host/xpc/xpc.hpp"

#include <chrono>
#include <string>

namespace helper_test {

inline std::string ask_helper_to_remove_quilem(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  auto connection = host::xpc::Connection::connect_mach_service("com.kelvoaudio.tesk.installer", true);
  if (!connection) return "no service";
  auto reply = connection->send_with_reply(
      host::xpc::Dictionary{{"operation", std::string("uninstall")}, {"product", std::string("Quilem")}}, wait);
  if (!reply) return "no reply";
  if (host::xpc::get_bool(*reply, "ok")) return "served";
  const std::string* error = host::xpc::get_string(*reply, "error");
  return "refused: " + (error ? *error : std::string());
}

}  // namespace helper_test
