// The bridge's inner steps, open to the tests: the daemon's state and the one request/reply exchange.
#pragma once

#include "host/services/services.hpp"
#include "host/xpc/xpc.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace kelvo_native {

inline constexpr const char* DAEMON_PLIST = "com.kelvoaudio.tesk.installer.plist";
inline constexpr const char* HELPER_SERVICE = "com.kelvoaudio.tesk.installer";
inline constexpr std::chrono::milliseconds REPLY_WAIT = std::chrono::seconds(300);

int serviceState(const host::services::AppService& service);
int sendMessage(const host::xpc::Dictionary& request, char* error, std::size_t size,
                std::chrono::milliseconds wait = REPLY_WAIT);
void copy_text(std::string_view text, char* buffer, std::size_t size);

}  // namespace kelvo_native
