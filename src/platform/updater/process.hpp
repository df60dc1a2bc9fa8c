#pragma once
// Runs a program with an argument list (never through a shell) and waits for it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

struct ProcessResult {
  int exit_status = -1;  // -1 when the program ended by a signal
  std::string output;    // standard output, when asked for
};

// `input`, when given, is the program's whole standard input (it sees end-of-file after it); otherwise the
// program inherits ours. Fails only when the program cannot be started.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::optional<std::string_view> input,
                                                      bool capture_output);

}  // namespace platform::updater
