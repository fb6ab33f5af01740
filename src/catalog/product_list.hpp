// Where the catalogue comes from (the service, the cache file, the built-in copy) and the product
// list that the command "get_products" answers; also the catalogue in which installs and removals
// look products up, which never contacts the service.
#pragma once

#include "catalog/api.hpp"
#include "catalog/catalog.hpp"
#include "catalog/product.hpp"
#include "installer/update_activity.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace catalog {

// The cache file's catalogue when it exists and passes `catalog::parse`; otherwise nothing.
std::optional<Catalog> cached();

// Schema 1, one product per `id` (the last of equal ones), ordered by `id` in byte order.
Catalog merge(Catalog catalog);

}  // namespace catalog

namespace app {

// Starts the service's catalogue request at once on `executor`, so that the next `current_catalog`
// (the page's first "get_products") takes that answer instead of asking anew: at start-up the
// request runs while the web view sets up. `web_service` must outlive the request.
void prefetch_catalog(const api::TeskApi& web_service, boost::asio::any_io_executor executor);

// The service's catalogue, also cached unless it fails validation while the cache is valid (a
// failed cache write is ignored); on any fetch failure, silently, the cache, else the built-in
// catalogue. Merged.
boost::asio::awaitable<std::expected<catalog::Catalog, std::string>> current_catalog(const api::TeskApi& web_service);

// The body of "get_products": every product of the current catalogue as a `Product`, ordered by
// `id`, under an `OperationGuard` of `gate` (the process-wide gate outside tests).
boost::asio::awaitable<std::expected<std::vector<Product>, std::string>> get_products(
    const api::TeskApi& web_service, UpdateActivity& gate = updater::ACTIVITY.get());

// The catalogue of one install or removal: the valid cache, else the built-in catalogue, merged.
std::expected<catalog::Catalog, std::string> operation_catalog();

}  // namespace app
