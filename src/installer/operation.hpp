// The operation frame shared by installs and removals: activity guard, identifier check, the
// "queued" announcement, the install lock, the operation's own pipeline, the "failed" report,
// release and answer.
#pragma once

#include "catalog/json_reader.hpp"
#include "installer/update_activity.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

namespace installer {

// The answer of "install_product" and "uninstall_product".
struct OperationResult {
  std::string productId;
  std::string state;                   // "installed" or "available"
  std::optional<std::string> version;  // null after a removal
};

// The install lock: one holder at a time, waiters admitted strictly in the order in which they
// began to wait. Waiting holds no thread.
using InstallLock = runtime::AsyncMutex;

using OperationOutcome = std::expected<OperationResult, std::string>;
// The operation's own work, run while the lock and the guard are held; it emits its own phases and,
// on success, "completed".
using Pipeline = std::function<boost::asio::awaitable<OperationOutcome>()>;

inline constexpr const char* INVALID_PRODUCT_ID = "The product identifier is invalid.";

// Runs `pipeline` inside the frame. `gate` is the process-wide activity gate outside tests.
boost::asio::awaitable<OperationOutcome> run_operation(InstallLock& lock, std::string product_id, Pipeline pipeline,
                                                       UpdateActivity& gate = updater::ACTIVITY.get());

}  // namespace installer

template <>
struct json_reader::Record<installer::OperationResult> {
  using R = installer::OperationResult;
  static constexpr std::string_view name = "OperationResult";
  static constexpr auto fields =
      std::make_tuple(field("productId", &R::productId), field("state", &R::state), field("version", &R::version));
};
