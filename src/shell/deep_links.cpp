// Deep links: every link of the application's scheme, whatever its source, is checked by
// process_deep_link; the outcomes of launch, live and second-launch links wait in the queue until
// the interface declares itself ready.
#include "installer/update_activity.hpp"
#include "shell/shell.hpp"
#include "shell/url/url.hpp"

#include <algorithm>
#include <cstdio>

namespace app {
namespace {

constexpr std::string_view INVALID_LINK = "The Kelvo Tesk link is invalid.";
constexpr std::string_view UNSUPPORTED_ACTION = "The Kelvo Tesk link action is not supported.";
constexpr std::string_view SCHEME = "kelvotesk";

void log_dropped(const std::string& why) { std::fprintf(stderr, "Kelvo Tesk: deep link dropped: %s\n", why.c_str()); }

bool too_long(std::string_view link) {
  if (link.size() <= DEEP_LINK_MAX_LENGTH) return false;
  log_dropped(std::to_string(link.size()) + " bytes, longer than " + std::to_string(DEEP_LINK_MAX_LENGTH));
  return true;
}

// Gives back `count` places of delivered links. Never below zero: outcomes dispatched without a
// place (as the tests do) give back nothing.
void release_places(AppState& state, std::size_t count) {
  std::size_t waiting = state.deep_links_waiting.load();
  while (!state.deep_links_waiting.compare_exchange_weak(waiting, waiting - std::min(waiting, count))) {
  }
}

void emit_ignoring_failure(const Emit& emit, const DeepLinkEvent& event) {
  try {
    emit(DEEP_LINK_RESULT_EVENT, event.to_json());
  } catch (...) {
    // A window that cannot take the event does not stop the others or the caller.
  }
}

}  // namespace

std::vector<std::string> deep_links_from_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (too_long(arg)) continue;
    auto parsed = url::parse(arg);
    if (parsed && parsed->scheme() == SCHEME) links.push_back(parsed->href());
  }
  return links;
}

std::optional<std::vector<std::string>> deep_links_from_notification(std::string_view payload) {
  // Room for the most links one delivery gives, each of the longest length, quoted and escaped.
  constexpr std::size_t PAYLOAD_LIMIT = DEEP_LINK_MAX_WAITING * (2 * DEEP_LINK_MAX_LENGTH + 3) + 2;
  if (payload.size() > PAYLOAD_LIMIT) {
    log_dropped("a notification of " + std::to_string(payload.size()) + " bytes");
    return std::nullopt;
  }
  const json links = json::parse(payload, nullptr, false);
  if (!links.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& link : links) {
    if (!link.is_string()) return std::nullopt;
    if (too_long(link.get_ref<const std::string&>())) continue;
    auto parsed = url::parse(link.get<std::string>());
    if (!parsed) return std::nullopt;
    urls.push_back(parsed->href());
  }
  return urls;
}

std::vector<std::string> admit_deep_links(AppState& state, std::vector<std::string> links) {
  std::vector<std::string> admitted;
  for (auto& link : links) {
    if (admitted.size() < DEEP_LINK_MAX_WAITING) {
      std::size_t waiting = state.deep_links_waiting.load();
      bool placed = false;
      while (waiting < DEEP_LINK_MAX_WAITING &&
             !(placed = state.deep_links_waiting.compare_exchange_weak(waiting, waiting + 1))) {
      }
      if (placed) {
        admitted.push_back(std::move(link));
        continue;
      }
    }
    log_dropped(std::to_string(DEEP_LINK_MAX_WAITING) + " links are waiting already");
  }
  return admitted;
}

awaitable<std::expected<std::string, std::string>> process_deep_link(AppState& /*state*/,
                                                                     std::string link) {
  auto guard = updater::ACTIVITY->begin();
  if (!guard) co_return std::unexpected(guard.error());
  auto parsed = url::parse(url::trim_white_space(link));
  if (!parsed || parsed->scheme() != SCHEME) co_return std::unexpected(std::string(INVALID_LINK));
  // No link action exists: a well-formed link of the scheme is recognised and declined.
  co_return std::unexpected(std::string(UNSUPPORTED_ACTION));
}

awaitable<std::expected<std::string, std::string>> handle_deep_link(AppState& state,
                                                                    std::string url) {
  co_return co_await process_deep_link(state, std::move(url));
}

awaitable<void> dispatch_deep_link(Emit emit, AppState& state, std::string link) {
  auto result = co_await process_deep_link(state, std::move(link));
  DeepLinkEvent event{.ok = result.has_value(), .message = result ? *result : result.error()};
  bool ready = false;
  {
    auto lock = co_await state.deep_link_queue.acquire();
    ready = state.frontend_ready.load();
    if (!ready) state.deep_link_events.push_back(event);
  }
  if (ready) {
    emit_ignoring_failure(emit, event);
    release_places(state, 1);
  }
}

awaitable<void> mark_frontend_ready(Emit emit, AppState& state) {
  std::vector<DeepLinkEvent> queued;
  {
    auto lock = co_await state.deep_link_queue.acquire();
    state.frontend_ready.store(true);
    queued.swap(state.deep_link_events);
  }
  for (const auto& event : queued) emit_ignoring_failure(emit, event);
  release_places(state, queued.size());
}

}  // namespace app
