/*
 * Tests how a product list is chosen: the service's answer first, then the cached catalogue, then
 * the built-in one. It also covers when the answer is written to the cache, the start-up prefetch,
 * the restart gate, the catalogue that operations use, and the ordering rule of `catalog::merge`.
 * Each test gets a temporary home folder, so the cache file resolves under it and starts out
 * absent. Each test also gets its own `UpdateActivity` gate, which is passed to every
 * `get_products` call.
 */
#include "catalog/paths.hpp"
#include "catalog/product_list.hpp"
#include "harness.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fstream>

using namespace testing_service;
namespace fs = std::filesystem;

namespace {

// Keeps the ids in list order, so comparisons also check the order that merging produced.
std::vector<std::string> ids(const std::vector<app::Product>& products) {
  std::vector<std::string> out;
  for (const auto& p : products) out.push_back(p.id);
  return out;
}

std::vector<std::string> ids(const catalog::Catalog& catalog) {
  std::vector<std::string> out;
  for (const auto& p : catalog.products) out.push_back(p.id);
  return out;
}

// The ids in byte order, which is the order `merge` lists them in. The test service's own
// catalogue carries these same five ids.
const std::vector<std::string> BUILT_IN = {"kelvo.borvane", "kelvo.ondrail", "kelvo.pellin", "kelvo.quilem",
                                           "kelvo.zavel"};

class ProductListTest : public ServiceTest {
 public:
  // A client whose service accepts no connection.
  api::TeskApi unreachable() {
    // Binding to port 0 lets the system pick a free port. Closing the acceptor straight away
    // leaves nothing listening there, so every connection to it is refused.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = probe.local_endpoint().port();
    probe.close();
    return *api::TeskApi::create_for_tests(io.get_executor(), {"https://127.0.0.1:" + std::to_string(port) + "/v1"});
  }

  // Runs the io context until the coroutine returns, so any work posted earlier on `io` (such as a
  // prefetch) also runs.
  std::expected<std::vector<app::Product>, std::string> products(const api::TeskApi& api) {
    return run(io, app::get_products(api, gate));
  }

  // A valid catalogue of the service's own products, shaped by `edit`.
  template <class Edit>
  catalog::Catalog service_catalogue(Edit edit) {
    auto text = service->catalog();
    // `edit` works on the JSON text before validation, so it must leave a catalogue that `read`
    // accepts; the dereference below relies on that.
    edit(text);
    return *catalog::read(text.dump());
  }

  void write_cache(const catalog::Catalog& catalog) {
    ASSERT_TRUE(paths::atomic_write_json(*paths::catalog_cache_file(), catalog).has_value());
  }

  TemporaryHome home;
  UpdateActivity gate;
};

TEST_F(ProductListTest, AnUnreachableServiceFallsBackToTheCacheThenTheBuiltInCatalogue) {
  auto api = unreachable();
  auto listed = products(api);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(ids(*listed), BUILT_IN);

  // Erasing one entry of the five leaves four, so a list of size 4 can only have come from the
  // cache.
  auto cache = service_catalogue([](auto& c) { c["products"].erase(1); });
  write_cache(cache);
  listed = products(api);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids(*listed), ids(catalog::merge(cache)));
  EXPECT_EQ(listed->size(), 4u);

  // With schema 2 the cache no longer reads as a catalogue, so the list drops past it to the
  // built-in one.
  cache.schema = 2;
  write_cache(cache);
  listed = products(api);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids(*listed), BUILT_IN);
}

TEST_F(ProductListTest, ARefusingServiceFallsBackSilently) {
  write_cache(service_catalogue([](auto& c) { c["products"].erase(0); }));
  // A status of 500 must not surface as an error. The four-product cache is listed instead.
  service->set_fault("catalog", {{"status", 500}});
  auto listed = products(client());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 4u);
}

TEST_F(ProductListTest, TheServicesCatalogueIsCachedAsAnsweredAndListedOncePerId) {
  // Two products share an id (the later is listed), and one release has size 0, which the
  // validation of the cache would reject.
  auto answered = service_catalogue([](auto& c) {
    // The copy is appended after the original, and merge keeps the last of equal ids, so "PELLIN
    // LATER" is the name listed.
    auto twin = c["products"][0];
    twin["name"] = "PELLIN LATER";
    c["products"].push_back(twin);
    c["products"][1]["platforms"]["macos-universal"]["size"] = 0;
    // All five ids are still listed, so this visibility value does not remove the product from the
    // list.
    c["products"][2]["visibility"] = "unlisted";
  });
  service->set_fault("catalog", {{"body", *catalog::write(answered)}});
  auto listed = products(client());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(ids(*listed), BUILT_IN);
  auto pellin = std::find_if(listed->begin(), listed->end(), [](auto& p) { return p.id == "kelvo.pellin"; });
  EXPECT_EQ(pellin->name, "PELLIN LATER");

  // The cache holds the answer byte for byte, written even though it would fail validation when
  // read back.
  std::ifstream file(*paths::catalog_cache_file(), std::ios::binary);
  std::string cached((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(cached, *catalog::write(answered));

  // The cache fails validation now, so operations resolve products in the built-in catalogue.
  EXPECT_FALSE(catalog::cached().has_value());
  auto operations = app::operation_catalog();
  ASSERT_TRUE(operations.has_value());
  EXPECT_EQ(*operations, catalog::merge(*catalog::parse(catalog::DEFAULT_CATALOG)));
}

TEST_F(ProductListTest, AnAnswerThatFailsValidationIsListedButDoesNotReplaceAValidCache) {
  // A valid four-product cache. The list below shows five, which proves that the answer, not the
  // cache, was listed.
  const auto cache = service_catalogue([](auto& c) { c["products"].erase(4); });
  write_cache(cache);
  const std::string before = *catalog::write(cache);
  auto answered = service_catalogue([](auto& c) { c["products"][1]["platforms"]["macos-universal"]["size"] = 0; });
  service->set_fault("catalog", {{"body", *catalog::write(answered)}});
  auto listed = products(client());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(ids(*listed), BUILT_IN);

  std::ifstream file(*paths::catalog_cache_file(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), before);
  auto operations = app::operation_catalog();
  ASSERT_TRUE(operations.has_value());
  EXPECT_EQ(*operations, catalog::merge(cache));

  // A valid answer replaces it as before.
  service->clear_faults();
  ASSERT_TRUE(products(client()).has_value());
  // The cache now holds the answer as read, not merged.
  EXPECT_EQ(catalog::cached(), *catalog::read(service->catalog().dump()));
}

TEST_F(ProductListTest, ACacheThatCannotBeWrittenDoesNotFailTheList) {
  fs::create_directories(home.path / "Library/Application Support/Kelvo Audio");
  // A plain file where the `Tesk` folder belongs makes the cache write fail. The answer is still
  // listed, and the single request shows no retry.
  std::ofstream(home.path / "Library/Application Support/Kelvo Audio/Tesk") << "not a folder";
  auto listed = products(client());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(ids(*listed), ids(catalog::merge(*catalog::read(service->catalog().dump()))));
  EXPECT_EQ(service->requests("catalog"), 1u);
}

// The request made at start-up serves the first list, which asks the service nothing more, even
// when the list is asked for before the answer has arrived; later lists ask afresh.
TEST_F(ProductListTest, AnEarlyRequestServesTheFirstListOnly) {
  const auto api = client();
  // The prefetch only posts its request on the executor. It actually runs inside the next `run(io,
  // ...)`.
  app::prefetch_catalog(api, io.get_executor());
  auto listed = products(api);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(ids(*listed), BUILT_IN);
  EXPECT_EQ(service->requests("catalog"), 1u);
  listed = products(api);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(service->requests("catalog"), 2u);
}

TEST_F(ProductListTest, AClaimedRestartRefusesBeforeAnyRequest) {
  UpdateActivity::Clock::time_point now = UpdateActivity::Clock::now();
  UpdateActivity claimed([&] { return now; });
  claimed.set_frontend_busy(false);
  // The injected clock is moved three seconds past the frontend going idle before the restart is
  // claimed. Then `get_products` must refuse without sending any request.
  now += std::chrono::seconds(3);
  ASSERT_TRUE(claimed.can_restart(true));
  auto listed = run(io, app::get_products(client(), claimed));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), UpdateActivity::UPDATE_IN_PROGRESS);
  EXPECT_EQ(service->requests("catalog"), 0u);
}

TEST_F(ProductListTest, TheOperationCatalogueIsTheCacheAloneWhenValid) {
  auto none = app::operation_catalog();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(ids(*none), BUILT_IN);

  auto cache = service_catalogue([](auto& c) {
    // Erasing the fifth entry and appending a copy of the first leaves four distinct ids. The full
    // catalogue the service would answer is never asked for.
    c["products"].erase(4);
    c["products"].push_back(c["products"][0]);
  });
  write_cache(cache);
  service->set_fault("catalog", {{"body", *catalog::write(service_catalogue([](auto&) {}))}});
  auto operations = app::operation_catalog();
  ASSERT_TRUE(operations.has_value());
  EXPECT_EQ(ids(*operations), (std::vector<std::string>{"kelvo.borvane", "kelvo.ondrail", "kelvo.pellin", "kelvo.quilem"}));
  EXPECT_EQ(service->requests("catalog"), 0u);
}

TEST(CatalogueMerge, KeepsTheLastOfEqualIdsInByteOrder) {
  catalog::Catalog c;
  c.schema = 7;
  // The names become b0, a1, B2, a3 and b.14. Merging sorts by bytes, and 'B' (0x42) sorts before
  // 'a', giving B, a, b, b.1. The later "a" (a3) wins, and the schema is reset to 1.
  for (std::string id : {"b", "a", "B", "a", "b.1"}) {
    catalog::CatalogProduct p;
    p.id = id;
    p.name = id + std::to_string(c.products.size());
    c.products.push_back(p);
  }
  auto merged = catalog::merge(c);
  EXPECT_EQ(merged.schema, 1);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"B", "a", "b", "b.1"}));
  EXPECT_EQ(merged.products[1].name, "a3");
}

}  // namespace
