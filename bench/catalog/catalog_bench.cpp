// The cost of "get_products" per product as the catalogue grows: the service stand-in (in this
// process, on its own thread) answers a catalogue of 10, 1,000 and 10,000 products, and the bench
// times the command's body (fetch, cache write, merge, product records) and its answer text.
// Goal: the per-product time at 10,000 products within 1.3 times the one at 1,000. Prints figures;
// asserts nothing.
#include "catalog/api.hpp"
#include "catalog/product_list.hpp"
#include "run_task.hpp"
#include "service.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The stand-in's first product, repeated under `count` distinct identifiers in reverse order (so
// that the merge has to sort them).
std::string catalogue_of(const standin::Service& service, std::size_t count) {
  auto text = service.catalog();
  const auto model = text["products"][0];
  nlohmann::ordered_json products = nlohmann::ordered_json::array();
  for (std::size_t i = count; i > 0; --i) {
    auto product = model;
    char id[32];
    std::snprintf(id, sizeof id, "bench.p%06zu", i);
    product["id"] = id;
    products.push_back(std::move(product));
  }
  text["products"] = std::move(products);
  return text.dump();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kelvo-catalog-bench-XXXXXX").string();
  const fs::path home = mkdtemp(pattern.data());
  setenv("HOME", home.c_str(), 1);
  setenv("KELVO_HOST_ROOT", (home / "root").c_str(), 1);
  fs::create_directories(home / "root");

  standin::Service::Options options;
  options.certificate = KELVO_SERVICE_CERTIFICATE;
  options.key = KELVO_SERVICE_KEY;
  standin::Service service(options);
  boost::asio::io_context io;
  auto api = api::TeskApi::create_for_tests(io.get_executor(), {service.base_url()});
  if (!api) return 1;
  UpdateActivity gate;

  std::printf("get_products by catalogue size (median of the runs; body = fetch, cache, merge, records)\n");
  std::printf("%10s %8s %12s %14s %14s\n", "products", "runs", "answer KiB", "body us/prod", "+answer us/prod");
  double per_product_1000 = 0, per_product_10000 = 0;
  for (std::size_t count : {std::size_t{10}, std::size_t{1'000}, std::size_t{10'000}}) {
    const std::string body = catalogue_of(service, count);
    service.set_fault("catalog", {{"body", body}});
    const int runs = count <= 10 ? 200 : count <= 1'000 ? 20 : 7;
    std::vector<double> bodies, wholes;
    for (int run = -1; run < runs; ++run) {  // the first run warms up and is not counted
      const auto start = Clock::now();
      auto products = bench::run(io, app::get_products(*api, gate));
      const auto listed = Clock::now();
      auto answer = products ? app::write_products(*products) : std::unexpected(products.error());
      const auto answered = Clock::now();
      if (!answer || products->size() != count) {
        std::fprintf(stderr, "get_products failed or fell back: %s\n",
                     answer ? "wrong number of products" : answer.error().c_str());
        return 1;
      }
      if (run < 0) continue;
      bodies.push_back(std::chrono::duration<double, std::micro>(listed - start).count() / static_cast<double>(count));
      wholes.push_back(std::chrono::duration<double, std::micro>(answered - start).count() / static_cast<double>(count));
    }
    std::sort(bodies.begin(), bodies.end());
    std::sort(wholes.begin(), wholes.end());
    const double body_median = bodies[bodies.size() / 2], whole_median = wholes[wholes.size() / 2];
    std::printf("%10zu %8d %12.0f %14.2f %14.2f\n", count, runs, static_cast<double>(body.size()) / 1024.0,
                body_median, whole_median);
    if (count == 1'000) per_product_1000 = whole_median;
    if (count == 10'000) per_product_10000 = whole_median;
  }
  std::printf("10,000 / 1,000 per product: %.2f (goal <= 1.30)\n", per_product_10000 / per_product_1000);
  fs::remove_all(home);
  return 0;
}
