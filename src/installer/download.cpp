#include "installer/download.hpp"

#include "catalog/paths.hpp"
#include "catalog/text.hpp"
#include "installer/events.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <system_error>
#include <unistd.h>

namespace installer {

namespace asio = boost::asio;

namespace {

std::expected<std::filesystem::path, std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The body of the grant request (its keys are written in ascending order).
nlohmann::json grant_request(const std::string& product_id) {
  return {{"schema", 1}, {"product", product_id}, {"platform", catalog::MACOS_PLATFORM}};
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  if (reason == "<unknown-status>") return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(reason);
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool bare_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The partial file and the running digest of one transfer, as a pipeline: the receiving side
// (curl's callbacks) counts and checks each chunk and gathers chunks into buffers of 1 MiB; each
// full buffer goes to two stages on the run-time's blocking pool that take buffers in order, one
// feeding the digest, the other writing the file and reporting the progress. Receiving, hashing
// and writing run on separate cores at once. At most BUFFERS buffers exist (one being filled, one
// in the stages), so memory stays bounded; the receiving side waits only when it has filled its
// buffer before the stages have finished the other.
struct Transfer {
  static constexpr std::size_t BUFFER = 1 << 20;
  static constexpr std::size_t BUFFERS = 2;
  // Progress is reported after every full buffer and after any buffer older than this, so a slow
  // line still shows progress; the page receives each event as a script call on its main thread.
  static constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(50);

  explicit Transfer(asio::thread_pool::executor_type blocking) : hasher(blocking), writer(blocking) {}

  std::string product_id;
  std::uint64_t size = 0;
  std::filesystem::path partial;
  int fd = -1;
  std::uint64_t received = 0;
  std::uint64_t accepted = 0;  // the bytes that passed the size checks
  EVP_MD_CTX* sha = EVP_MD_CTX_new();

  // The order of work of the two stages, and what they share with the receiving side under `mutex`.
  asio::strand<asio::thread_pool::executor_type> hasher;
  asio::strand<asio::thread_pool::executor_type> writer;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<std::vector<char>> free_buffers;
  std::size_t buffers = 0;
  std::optional<std::string> write_error;

  // The buffer being filled by the receiving side, and when the last one was handed over.
  std::vector<char> filling;
  std::chrono::steady_clock::time_point handed = std::chrono::steady_clock::now();

  ~Transfer() {
    if (fd >= 0) ::close(fd);
    EVP_MD_CTX_free(sha);
  }

  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
  }

  std::optional<std::string> head(const api::Head& head) {
    if (head.status != 200) return "The installer download returned HTTP " + status_text(head.status) + ".";
    if (head.content_length && *head.content_length != size)
      return std::string("The installer size did not match the signed catalogue.");
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "Could not create the installer download: " + errno_text(errno);
    if (!sha || EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) != 1)
      return std::string("Could not create the installer download: SHA-256 is unavailable");
    return std::nullopt;
  }

  // Counted and checked before it is hashed or written: a chunk that would pass the size never
  // reaches the stages. Stops the transfer at the writing stage's first failure.
  std::optional<std::string> chunk(std::span<const char> data) {
    if (data.empty()) return std::nullopt;
    received = data.size() > std::numeric_limits<std::uint64_t>::max() - received
                   ? std::numeric_limits<std::uint64_t>::max()
                   : received + data.size();
    if (received > INSTALLER_SIZE_LIMIT || received > size) {
      return std::string("The installer exceeded its signed size.");
    }
    accepted = received;
    while (!data.empty()) {
      if (filling.capacity() == 0) {
        auto buffer = take();
        if (!buffer) return buffer.error();
        filling = std::move(*buffer);
      }
      const std::size_t n = std::min(data.size(), filling.capacity() - filling.size());
      filling.insert(filling.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (filling.size() == filling.capacity()) hand_over();
    }
    if (!filling.empty() && std::chrono::steady_clock::now() - handed >= PROGRESS_INTERVAL) hand_over();
    std::lock_guard lock(mutex);
    return write_error;
  }

  // A free buffer, waiting for the stages to return one when all are with them; the writing
  // stage's failure once it has failed.
  std::expected<std::vector<char>, std::string> take() {
    std::unique_lock lock(mutex);
    if (free_buffers.empty() && buffers < BUFFERS) {
      ++buffers;
      std::vector<char> buffer;
      buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(BUFFER, size)));
      return buffer;
    }
    returned.wait(lock, [&] { return !free_buffers.empty() || write_error; });
    if (write_error) return std::unexpected(*write_error);
    auto buffer = std::move(free_buffers.back());
    free_buffers.pop_back();
    return buffer;
  }

  // A full buffer on its way through the two stages; free again once both have finished it.
  struct Handed {
    std::vector<char> bytes;
    std::uint64_t reached = 0;  // the byte count at its end
    std::atomic<int> stages{2};
  };

  // Hands the buffer being filled to the stages.
  void hand_over() {
    handed = std::chrono::steady_clock::now();
    if (filling.empty()) return;
    auto buffer = std::make_shared<Handed>();
    buffer->bytes = std::move(filling);
    buffer->reached = accepted;
    filling = {};
    asio::post(hasher, [this, buffer] {
      EVP_DigestUpdate(sha, buffer->bytes.data(), buffer->bytes.size());
      finished(*buffer);
    });
    asio::post(writer, [this, buffer] {
      write(buffer->bytes, buffer->reached);
      finished(*buffer);
    });
  }

  void finished(Handed& buffer) {
    if (buffer.stages.fetch_sub(1) != 1) return;
    buffer.bytes.clear();
    std::lock_guard lock(mutex);
    free_buffers.push_back(std::move(buffer.bytes));
    returned.notify_all();
  }

  // The writing stage: file, then progress. After a failure it writes nothing more.
  void write(std::span<const char> data, std::uint64_t reached) {
    {
      std::lock_guard lock(mutex);
      if (write_error) return;
    }
    while (!data.empty()) {
      ssize_t written = ::write(fd, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        std::string text = written < 0 ? "Could not save the installer download: " + errno_text(errno)
                                       : std::string("Could not save the installer download: no bytes were written");
        std::lock_guard lock(mutex);
        write_error = std::move(text);
        returned.notify_all();
        return;
      }
      data = data.subspan(static_cast<std::size_t>(written));
    }
    emit(product_id, "downloading",
         0.06 + 0.66 * (static_cast<double>(reached) / static_cast<double>(size)), "Downloading verified installer");
  }

  // Completes once both stages have finished everything handed to them; then the writing
  // stage's failure, if any.
  asio::awaitable<std::optional<std::string>> written() {
    auto hashed = asio::post(hasher, asio::use_awaitable);  // named: see run_blocking
    co_await std::move(hashed);
    auto saved = asio::post(writer, asio::use_awaitable);
    co_await std::move(saved);
    std::lock_guard lock(mutex);
    co_return write_error;
  }

  std::string digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha, md, &length);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += digits[md[i] >> 4];
      hex += digits[md[i] & 15];
    }
    return hex;
  }
};

// The grant, the transfer into the partial file and its checks, up to the final name.
asio::awaitable<std::expected<std::filesystem::path, std::string>> fetch_and_verify(
    const api::TeskApi& api, std::string product_id, catalog::PlatformRelease release, std::shared_ptr<Transfer> transfer,
    std::filesystem::path final_path) {
  std::error_code ec;
  emit(product_id, "authorising", 0.03, "Authorising download");
  std::string grant_path = "/downloads/authorise";
  auto granting = api.authorise_download(std::move(grant_path), grant_request(product_id));
  auto grant = co_await std::move(granting);
  if (!grant) co_return fail(grant.error());
  auto path = safe_download_path(grant->downloadPath);
  if (!path) co_return fail(path.error());
  if (!valid_header_value(grant->token))
    co_return fail("The installer download could not be started: the download token is not a valid header value");

  // The handlers are named objects: g++ 12 may destroy a temporary inside a co_await twice.
  std::vector<std::string> headers{"Authorization: Bearer " + grant->token};
  api::TeskApi::HeadHandler on_head = [transfer](const api::Head& head) { return transfer->head(head); };
  api::TeskApi::ChunkHandler on_chunk = [transfer](std::span<const char> chunk) { return transfer->chunk(chunk); };
  auto streaming = api.stream(api.base_url() + *path, std::move(headers), std::move(on_head), std::move(on_chunk));
  auto streamed = co_await std::move(streaming);
  // Whatever ended the transfer, the stages finish first: a write that failed earlier is the
  // failure that came first, and the file is not touched while a stage may still use it.
  transfer->hand_over();
  auto writing = transfer->written();
  auto write_failure = co_await std::move(writing);
  if (write_failure) co_return fail(*write_failure);
  if (!streamed) {
    switch (streamed.error().stage) {
      case api::StreamFailure::Stage::stopped:
        co_return fail(streamed.error().detail);
      case api::StreamFailure::Stage::not_started:
        co_return fail("The installer download could not be started: " + streamed.error().detail);
      case api::StreamFailure::Stage::interrupted:
        co_return fail("The installer download was interrupted: " + streamed.error().detail);
    }
  }
  if (transfer->fd < 0) co_return fail(std::string("The installer download was incomplete."));
  int closing = ::close(std::exchange(transfer->fd, -1));
  if (closing != 0) co_return fail("Could not finish the installer download: " + errno_text(errno));
  if (transfer->received != release.size) co_return fail(std::string("The installer download was incomplete."));

  emit(product_id, "verifying", 0.76, "Verifying SHA-256");
  std::string expected = release.sha256;
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (transfer->digest() != expected) co_return fail(std::string("The installer failed its SHA-256 integrity check."));
  std::filesystem::remove(final_path, ec);
  std::filesystem::rename(transfer->partial, final_path, ec);
  if (ec) co_return fail("Could not finish the installer download: " + ec.message());
  co_return final_path;
}

}  // namespace

DownloadsHold DownloadsHold::take() {
  DownloadsHold hold;
  auto folder = paths::downloads_dir();
  if (!folder) return hold;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  hold.folder_.reset(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!hold.folder_) return hold;
  // A reclaim holds the folder only while it removes what is there: a short wait at most.
  int locked = 0;
  do locked = ::flock(hold.folder_.get(), LOCK_SH);
  while (locked != 0 && errno == EINTR);
  return hold;
}

host::UniqueFd downloads_held_alone(const std::filesystem::path& folder) {
  host::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

std::expected<std::string, std::string> safe_download_path(std::string_view granted) {
  std::string path(text::trim_unicode(granted));
  if (path.size() < 11 || !path.starts_with("/downloads/") || path.find("..") != std::string::npos)
    return std::unexpected(std::string("Kelvo Audio returned an unsafe download path."));
  return path;
}

asio::awaitable<std::expected<std::filesystem::path, std::string>> download_verified(const api::TeskApi& api,
                                                                                     std::string product_id,
                                                                                     catalog::PlatformRelease release) {
  if (release.size == 0 || release.size > INSTALLER_SIZE_LIMIT)
    co_return fail("The signed catalogue contains an invalid installer size.");
  if (!bare_file_name(release.filename))
    co_return fail("The signed catalogue contains an invalid installer name.");
  auto folder = paths::downloads_dir();
  if (!folder) co_return fail(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) co_return fail("Could not prepare the installer download: " + ec.message());
  const DownloadsHold held = DownloadsHold::take();

  const auto final_path = *folder / release.filename;
  auto transfer = std::make_shared<Transfer>(runtime::Runtime::get().blocking_executor());
  transfer->product_id = product_id;
  transfer->size = release.size;
  transfer->partial = *folder / (release.filename + ".part");
  std::filesystem::remove(transfer->partial, ec);  // a leftover of an interrupted attempt
  auto fetching = fetch_and_verify(api, std::move(product_id), std::move(release), transfer, final_path);
  auto fetched = co_await std::move(fetching);
  // Whatever failed, the partial file goes before the failure is told: a download that ended early
  // (a full disk, a broken connection) would otherwise keep its bytes until the same file is asked
  // for again.
  if (!fetched) transfer->discard();
  co_return fetched;
}

}  // namespace installer
