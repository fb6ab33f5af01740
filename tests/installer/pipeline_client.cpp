// A stand-in for the application in the pipelines' process-level tests: it runs one product
// operation exactly as the command table does and prints every event and the answer, one line each:
//   event\t<payload>      answer\t<OperationResult>      rejected\t<error text>
// Usage: kelvo-pipeline-client BASE_URL install PRODUCT | uninstall PRODUCT REMOVE_EVERYTHING(0/1)
//                              | download PRODUCT (the verified download alone; the answer is its path)
//                              | start (the start's reclaim alone; the answer is the JSON text "started")
//                              | register (registers the install service's daemon of its own bundle,
//                                as the application does; the answer is the JSON text "registered")
// It is copied into a bundle in the test's host root and signed there, since the install service
// answers only the application.
#include "catalog/api.hpp"
#include "installer/download.hpp"
#include "installer/events.hpp"
#include "installer/process_hooks.hpp"
#include "installer/install.hpp"
#include "installer/reclaim.hpp"
#include "installer/uninstall.hpp"
#include "host/services/services.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex output;

void print(std::string_view kind, std::string_view text) {
  std::lock_guard lock(output);
  std::printf("%.*s\t%.*s\n", static_cast<int>(kind.size()), kind.data(), static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  const bool install = a.size() == 3 && a[1] == "install";
  const bool uninstall = a.size() == 4 && a[1] == "uninstall";
  const bool download = a.size() == 3 && a[1] == "download";
  const bool start = a.size() == 2 && a[1] == "start";
  if (a.size() == 2 && a[1] == "register") {
    auto registered = host::services::AppService::daemon("com.kelvoaudio.tesk.installer.plist").register_service();
    if (registered) print("answer", "\"registered\"");
    else print("rejected", registered.error());
    return 0;
  }
  if (!install && !uninstall && !download && !start) {
    std::fprintf(stderr, "usage: see the source\n");
    return 64;
  }
  app::wire_process_hooks(
      {.emit = [](std::string_view, std::string_view payload) { print("event", payload); }, .reinitialise_updater = {}});
  auto& runtime = runtime::Runtime::get();
  auto client = api::TeskApi::create_for_tests(runtime.executor(), {a[0]});
  if (!client) {
    print("rejected", client.error());
    return 1;
  }
  if (download) {
    auto catalogue = boost::asio::co_spawn(runtime.executor(), client->catalog(), boost::asio::use_future).get();
    const catalog::CatalogProduct* product = nullptr;
    if (catalogue) {
      for (const auto& p : catalogue->products)
        if (p.id == a[2]) product = &p;
    }
    if (!product) {
      print("rejected", "no such product in the service's catalogue");
      return 1;
    }
    auto work = installer::download_verified(*client, a[2], product->platforms.at(std::string(catalog::MACOS_PLATFORM)));
    auto path = boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
    if (path) print("answer", path->string());
    else print("rejected", path.error());
    return 0;
  }
  // As the application does at its start (there in the background): what a killed run left goes.
  installer::InstallLock lock;
  boost::asio::co_spawn(runtime.executor(), installer::reclaim_leftovers(lock), boost::asio::use_future).get();
  if (start) {
    print("answer", "\"started\"");
    return 0;
  }
  auto work = install ? installer::install_product(*client, lock, a[2])
                      : installer::uninstall_product(lock, a[2], a[3] == "1");
  auto outcome = boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
  if (outcome) print("answer", json_reader::to_json(*outcome).dump());
  else print("rejected", outcome.error());
  return 0;
}
