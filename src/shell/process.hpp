// Runs one outside tool directly (no shell) and waits for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace app {

struct ToolOutcome {
  bool success = false;  // exited normally with status 0
  std::string out;       // standard output, when captured
};

// Starts `program` with `args` and waits until it ends. When `capture` is set, standard output and
// standard error are read through pipes (standard error is drained and dropped); otherwise they
// are inherited. The error is the system's text for a tool that cannot be started.
std::expected<ToolOutcome, std::string> run_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 bool capture);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace app
