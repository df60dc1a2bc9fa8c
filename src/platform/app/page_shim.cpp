// The bridge's scripts as the program places them in a window's page.
#include "platform/app/bridge_internal.hpp"
#include "platform/app/page_scripts.hpp"
#include "platform/fatal/fatal.hpp"

namespace platform::bridge {
namespace {

// Puts `value`, a script expression, where the script says __NAME__.
void fill(std::string& script, std::string_view name, const std::string& value) {
  const std::string mark = "__" + std::string(name) + "__";
  const auto at = script.find(mark);
  if (at == std::string::npos) fatal("the bridge's script has no " + mark);
  script.replace(at, mark.size(), value);
}

}  // namespace

std::string page_shim(std::string_view key, const std::vector<std::string>& posted_commands,
                      const std::vector<std::string>& closing_commands,
                      const std::vector<std::string>& before_close) {
  // Every value goes in as a JSON text, which is a valid script expression.
  std::string shim(kPageShimScript);
  fill(shim, "KEY", to_text(json::Value(std::string(key))));
  fill(shim, "POSTED", to_text(json::Value(posted_commands)));
  fill(shim, "CLOSING", to_text(json::Value(closing_commands)));
  fill(shim, "BEFORE_CLOSE", to_text(json::Value(before_close)));
  fill(shim, "TYPE", to_text(json::Value(kIpcBodyType)));
  fill(shim, "KEY_HEADER", to_text(json::Value(kIpcKeyHeader)));
  return shim;
}

std::string_view frame_guard() {
  return kFrameGuardScript;
}

}  // namespace platform::bridge
