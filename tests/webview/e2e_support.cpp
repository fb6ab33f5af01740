#include "e2e_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

namespace e2e {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kelvo-webview-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void isolate_environment(const fs::path& dir) {
  const auto set = [&](const char* name, const fs::path& path) {
    fs::create_directories(path);
    setenv(name, path.c_str(), 1);
  };
  set("HOME", dir / "home");
  set("XDG_CONFIG_HOME", dir / "config");
  set("XDG_DATA_HOME", dir / "data");
  set("XDG_CACHE_HOME", dir / "cache");
  set("XDG_STATE_HOME", dir / "state");
  set("XDG_RUNTIME_DIR", dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  set("KELVO_HOST_ROOT", dir / "root");
  setenv("NO_AT_BRIDGE", "1", 1);
}

namespace {

// A program named without a folder is looked for in PATH.
runtime::Child start(std::vector<std::string> argv, fs::path cwd) {
  fs::path program = argv.front();
  if (!program.has_parent_path()) program = runtime::find_program(argv.front()).value_or(program);
  argv.erase(argv.begin());
  runtime::ChildOptions options;
  if (!cwd.empty()) options.working_directory = std::move(cwd);
  auto child = runtime::Child::start(program, argv, std::move(options));
  if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
  return std::move(*child);
}

}  // namespace

Process::Process(std::vector<std::string> argv, fs::path cwd) : child_(start(std::move(argv), std::move(cwd))) {}

Process::~Process() { stop(); }

bool Process::running() { return !child_.try_wait(); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(); }, timeout);
  const auto end = child_.try_wait();
  if (!end || end->status < 0) return std::nullopt;
  return end->status;
}

void Process::stop() {
  if (!running()) return;
  child_.terminate();
  if (!wait_until([&] { return !running(); }, 5s)) {
    child_.kill();
    child_.wait();
  }
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {
std::string digest(const std::string& data, unsigned int& length, unsigned char* out) {
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return {};
}
}  // namespace

std::string sha256_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  digest(data, length, out);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

std::string sha256_source(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  digest(data, length, out);
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  base64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), out, static_cast<int>(length))));
  return "'sha256-" + base64 + "'";
}

std::optional<HttpReply> http(const std::string& method, const std::string& url,
                              const std::optional<json>& body, const std::string& ca_file) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string received;
  const std::string sent = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t count, void* out) -> size_t {
                     static_cast<std::string*>(out)->append(data, size * count);
                     return size * count;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  const CURLcode code = curl_easy_perform(curl);
  HttpReply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::nullopt;
  reply.body = json::parse(received, nullptr, false);
  return reply;
}

bool service_fault(int port, const std::string& ca_file, const json& fault) {
  const auto reply =
      http("POST", "https://127.0.0.1:" + std::to_string(port) + "/_standin/fault", fault, ca_file);
  return reply && reply->status == 204;
}

WebDriver::WebDriver() {
  // A port found free may be taken before the driver binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    driver_.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)});
    const bool up = wait_until(
        [&] {
          if (!driver_->running()) return false;
          auto reply = http("GET", url("/status"));
          return reply && reply->status == 200;
        },
        20s);
    if (up) return;
    driver_.reset();
  }
}

WebDriver::~WebDriver() {
  if (!session_.empty()) http("DELETE", url("/session/" + session_));
  driver_.reset();
}

std::string WebDriver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
  if (!driver_) {
    error_ = "WebKitWebDriver did not start";
    return false;
  }
  const json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto reply = http("POST", url("/session"), capabilities);
  if (!reply || reply->status != 200) {
    error_ = reply ? reply->body.dump() : "the driver did not answer";
    return false;
  }
  session_ = reply->body["value"].value("sessionId", "");
  http("POST", url("/session/" + session_ + "/timeouts"), json{{"script", 20000}});
  return !session_.empty();
}

json WebDriver::execute_async(const std::string& script, const json& args) {
  auto reply = http("POST", url("/session/" + session_ + "/execute/async"),
                    json{{"script", script}, {"args", args}});
  if (!reply) return json{{"driverError", "no answer"}};
  if (reply->status != 200) return json{{"driverError", reply->body}};
  return reply->body["value"];
}

json WebDriver::invoke(const std::string& command, const json& args) {
  static constexpr const char* script = R"JS(
const done = arguments[arguments.length - 1];
window.__TESK__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value: value === undefined ? null : value }),
  (error) => done({ ok: false, error }));
)JS";
  return execute_async(script, json::array({command, args}));
}

json WebDriver::execute(const std::string& script, const json& args) {
  auto reply = http("POST", url("/session/" + session_ + "/execute/sync"),
                    json{{"script", script}, {"args", args}});
  if (!reply) return json{{"driverError", "no answer"}};
  if (reply->status != 200) return json{{"driverError", reply->body}};
  return reply->body["value"];
}

bool WebDriver::click(const json& element) {
  static constexpr const char* REFERENCE = "element-6066-11e4-a52e-4f735466cecf";
  if (!element.is_object() || !element.contains(REFERENCE)) return false;
  const std::string id = element[REFERENCE].get<std::string>();
  auto reply = http("POST", url("/session/" + session_ + "/element/" + id + "/click"), json::object());
  return reply && reply->status == 200;
}

bool WebDriver::screenshot(const fs::path& file) {
  // What the DOM holds may not be painted yet on a loaded machine: let finite animations end and
  // images decode, then two frames pass, so the picture shows the state the test just checked.
  // A page that paints no frame (hidden, closing) is taken as it is after a second.
  static constexpr const char* SETTLE = R"JS(
const done = arguments[arguments.length - 1];
const finite = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
const decoded = [...document.images].map((image) => image.decode().catch(() => {}));
setTimeout(() => done(false), 1000);
Promise.all([...finite.map((a) => a.finished.catch(() => {})), ...decoded]).then(() =>
  requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
)JS";
  // The driver takes the picture after the page's next painted frame. A page drawn without
  // compositing paints only what changed, so an idle page would never paint again: while the
  // driver waits, one fully transparent pixel in a corner changes colour each frame (nothing a
  // picture can show), for at most ten seconds.
  static constexpr const char* PULSE_START = R"JS(
const pixel = document.createElement('div');
pixel.id = '__screenshot_pulse';
pixel.setAttribute('aria-hidden', 'true');
pixel.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
document.documentElement.appendChild(pixel);
const until = performance.now() + 10000;
let odd = false;
const pulse = () => {
  if (!pixel.isConnected || performance.now() > until) return pixel.remove();
  odd = !odd;
  pixel.style.backgroundColor = odd ? 'rgba(255, 255, 255, 0)' : 'rgba(0, 0, 0, 0)';
  requestAnimationFrame(pulse);
};
requestAnimationFrame(pulse);
)JS";
  static constexpr const char* PULSE_STOP = "document.getElementById('__screenshot_pulse')?.remove();";
  execute_async(SETTLE);
  execute(PULSE_START);
  auto reply = http("GET", url("/session/" + session_ + "/screenshot"));
  execute(PULSE_STOP);
  if (!reply || reply->status != 200 || !reply->body["value"].is_string()) return false;
  const auto encoded = reply->body["value"].get<std::string>();
  std::string bytes(encoded.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(length);
  for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '='; ++it) --size;
  bytes.resize(size);
  std::ofstream(file, std::ios::binary) << bytes;
  return true;
}

}  // namespace e2e
