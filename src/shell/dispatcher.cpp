/*
 * Finds a page command by name and runs its handler, either directly on the calling thread or in a
 * spawned task. Separate helpers read the display language from the environment and bound an
 * opacity.
 */
#include "shell/dispatcher.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "shell/command_table.hpp"

namespace velk_ithra_lib {

using platform::bridge::Invocation;

std::optional<std::string> system_locale() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw || !g_utf8_validate(raw, -1, nullptr)) continue;
    std::string value(raw);
    if (std::string_view(name) == "LANGUAGE") value = value.substr(0, value.find(':'));
    // Drops codeset and modifier: "de_AT.UTF-8" becomes "de_AT", then "de-AT" below.
    value = value.substr(0, value.find_first_of(".@"));
    std::replace(value.begin(), value.end(), '_', '-');
    return value;
  }
  return std::nullopt;
}

double clamp_opacity(double requested) {
  // NaN would pass through max and min unchanged, since comparisons with it are false.
  if (!std::isfinite(requested)) return 1.0;
  return std::min(std::max(requested, 0.3), 1.0);
}

bool dispatch_command(Invocation& inv) {
  const CommandEntry* command = find_command(inv.command);
  // The invocation is still untouched here, so the caller can answer it.
  if (!command) return false;
  if (const auto* on_main = std::get_if<OnMainThread>(&command->handler)) {
    on_main->run(inv);
  } else {
    // The invocation moves into a detached task, which answers it.
    auto body = std::get<AsTask>(command->handler).arrive();
    platform::runtime::spawn([inv = std::move(inv), body = std::move(body)]() mutable { body(inv); });
  }
  return true;
}

}  // namespace velk_ithra_lib
