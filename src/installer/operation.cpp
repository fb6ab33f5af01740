#include "installer/operation.hpp"

#include "catalog/catalog.hpp"
#include "installer/events.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace installer {

namespace asio = boost::asio;

asio::awaitable<OperationOutcome> run_operation(InstallLock& lock, std::string product_id, Pipeline pipeline,
                                                UpdateActivity& gate) {
  auto begun = gate.begin();
  if (!begun) co_return std::unexpected(begun.error());
  std::optional<OperationGuard> guard(std::move(*begun));
  if (!catalog::valid_product_id(product_id)) co_return std::unexpected(std::string(INVALID_PRODUCT_ID));

  emit(product_id, "queued", 0, "Waiting in install queue");
  // The guard stays held while waiting, so a queued operation already holds off a restart.
  std::optional<InstallLock::Holder> held(co_await lock.acquire());
  OperationOutcome outcome = co_await pipeline();
  if (!outcome) emit(product_id, "failed", 0, outcome.error());
  held.reset();   // the install lock first,
  guard.reset();  // then the guard, which stamps the end of the activity
  co_return outcome;
}

}  // namespace installer
