// Support for the web-view end-to-end tests: temporary folders, child processes, bounded waits and
// a small WebDriver client (HTTP with JSON over loopback).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "runtime/process.hpp"

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME and the XDG folders into `dir`, so that nothing the tests start writes elsewhere.
void isolate_environment(const std::filesystem::path& dir);

// A child process; stopped (TERM, then KILL after a bounded wait) when the object goes.
class Process {
 public:
  Process(std::vector<std::string> argv, std::filesystem::path cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return child_.pid(); }
  bool running();
  // The exit status once the process has ended within `timeout`; nullopt if it still runs (or
  // ended by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void stop();

 private:
  runtime::Child child_;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A loopback port that was free a moment ago.
int free_port();

std::string read_file(const std::filesystem::path& path);
// SHA-256 in lower-case hexadecimal.
std::string sha256_hex(const std::string& data);
// SHA-256 as a policy source: 'sha256-<base64>'.
std::string sha256_source(const std::string& data);

struct HttpReply {
  long status = 0;
  json body;
};
// A JSON request; over HTTPS, `ca_file` names the roots that vouch for the server (the system's
// when empty).
std::optional<HttpReply> http(const std::string& method, const std::string& url,
                              const std::optional<json>& body = std::nullopt, const std::string& ca_file = {});

// Switches a fault of the maker-service stand-in listening on `port` (its control route, over
// HTTPS with the development CA `ca_file`); answers whether the stand-in took it.
bool service_fault(int port, const std::string& ca_file, const json& fault);

// A WebKitWebDriver on a free loopback port with one session on an application binary.
class WebDriver {
 public:
  WebDriver();
  ~WebDriver();
  // Starts a session that launches `binary` with `args`.
  bool start_session(const std::string& binary, const std::vector<std::string>& args);
  // Runs `script` as an asynchronous script (its last argument is the completion callback).
  json execute_async(const std::string& script, const json& args = json::array());
  json execute(const std::string& script, const json& args = json::array());
  // Calls a command through the page's window.__TESK__.invoke: {ok: true, value} when it answers,
  // {ok: false, error} when it rejects.
  json invoke(const std::string& command, const json& args = json::object());
  // Clicks an element (a web element reference, as a script returns one) as a person would: the
  // driver scrolls it into view and presses the pointer at its centre. False when the driver
  // refuses (no such element, or one that cannot be clicked).
  bool click(const json& element);
  // Writes a PNG screenshot of the window to `file`.
  bool screenshot(const std::filesystem::path& file);
  const std::string& error() const { return error_; }
  // The driver's own loopback address, an outside origin any page could reach.
  std::string address() const { return url("/"); }

 private:
  std::string url(const std::string& path) const;
  int port_ = 0;
  std::optional<Process> driver_;
  std::string session_;
  std::string error_;
};

}  // namespace e2e
