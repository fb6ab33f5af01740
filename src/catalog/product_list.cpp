#include "catalog/product_list.hpp"

#include "catalog/paths.hpp"
#include "catalog/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace catalog {

std::optional<Catalog> cached() {
  auto path = paths::catalog_cache_file();
  if (!path) return std::nullopt;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return std::nullopt;
  auto catalog = parse(bytes.str());
  if (!catalog) return std::nullopt;
  return std::move(*catalog);
}

Catalog merge(Catalog catalog) {
  // std::string orders by unsigned bytes; a later product replaces an earlier one of the same id.
  std::map<std::string, CatalogProduct> by_id;
  for (auto& product : catalog.products) by_id.insert_or_assign(product.id, std::move(product));
  Catalog merged;
  merged.schema = 1;
  for (auto& [id, product] : by_id) merged.products.push_back(std::move(product));
  return merged;
}

}  // namespace catalog

namespace app {
namespace {

using Fetched = std::expected<catalog::Catalog, std::string>;
// One answer, sent once by the early request and received once by the first reader.
using Answer = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Fetched)>;

std::mutex prefetch_mutex;
std::shared_ptr<Answer> prefetched;  // until the first reader takes it

// The service's answer is cached, except that an answer the cache's validation would reject never
// replaces a valid cache: installs would then fall back to the built-in catalogue, whose sizes and
// digests no longer match the service's installers. A cache that cannot be written (no home
// folder, a full or read-only disk) costs only the cache.
void remember(const catalog::Catalog& fetched) {
  auto bytes = catalog::write(fetched);
  if (auto path = paths::catalog_cache_file(); path && bytes && (catalog::parse(*bytes) || !catalog::cached()))
    (void)paths::atomic_write(*path, *bytes);
}

boost::asio::awaitable<void> fetch_ahead(const api::TeskApi* web_service, std::shared_ptr<Answer> answer) {
  auto fetching = web_service->catalog();
  auto fetched = co_await std::move(fetching);
  // Cached here, while the window still sets up, so the first list does not wait for the disk.
  if (fetched) remember(*fetched);
  // Holds one answer, so the send completes at once whether or not a reader waits yet.
  answer->try_send(boost::system::error_code(), std::move(fetched));
  co_return;
}

std::shared_ptr<Answer> take_prefetched() {
  std::lock_guard lock(prefetch_mutex);
  return std::exchange(prefetched, nullptr);
}

}  // namespace

void prefetch_catalog(const api::TeskApi& web_service, boost::asio::any_io_executor executor) {
  auto answer = std::make_shared<Answer>(executor, 1);
  {
    std::lock_guard lock(prefetch_mutex);
    prefetched = answer;
  }
  boost::asio::co_spawn(executor, fetch_ahead(&web_service, std::move(answer)), boost::asio::detached);
}

boost::asio::awaitable<std::expected<catalog::Catalog, std::string>> current_catalog(const api::TeskApi& web_service) {
  auto built_in = catalog::parse(catalog::DEFAULT_CATALOG);
  if (!built_in) co_return std::unexpected(built_in.error());

  Fetched fetched = std::unexpected(std::string());
  if (auto answer = take_prefetched()) {
    auto receiving = answer->async_receive(boost::asio::use_awaitable);
    fetched = co_await std::move(receiving);  // cached already by the early request
  } else {
    auto fetching = web_service.catalog();
    fetched = co_await std::move(fetching);
    if (fetched) remember(*fetched);
  }
  // The answer is listed as answered, whether or not it could be cached.
  if (fetched) co_return catalog::merge(std::move(*fetched));
  // Any failure of the service falls back without a trace.
  if (auto cache = catalog::cached()) co_return catalog::merge(std::move(*cache));
  co_return catalog::merge(std::move(*built_in));
}

boost::asio::awaitable<std::expected<std::vector<Product>, std::string>> get_products(const api::TeskApi& web_service,
                                                                                     UpdateActivity& gate) {
  auto guard = gate.begin();
  if (!guard) co_return std::unexpected(guard.error());
  const TeskSettings settings = load_settings();
  auto choosing = current_catalog(web_service);
  auto current = co_await std::move(choosing);
  if (!current) co_return std::unexpected(current.error());
  std::vector<Product> products;
  products.reserve(current->products.size());
  for (auto& product : current->products) products.push_back(build_product(std::move(product), settings));
  co_return products;
}

std::expected<catalog::Catalog, std::string> operation_catalog() {
  auto built_in = catalog::parse(catalog::DEFAULT_CATALOG);
  if (!built_in) return std::unexpected(built_in.error());
  if (auto cache = catalog::cached()) return catalog::merge(std::move(*cache));
  return catalog::merge(std::move(*built_in));
}

}  // namespace app
