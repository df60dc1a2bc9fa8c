#pragma once
// The page's twelve commands: one dispatcher that picks a command from the command table by its exact name
// and runs its handler on the main thread or as a runtime task; each command answers exactly once.
#include <optional>
#include <string>

#include "platform/app/bridge.hpp"

namespace velk_ithra_lib {

// False when the name is not one of the twelve (the bridge then answers its not-found error).
bool dispatch_command(platform::bridge::Invocation& invocation);

// The system's display language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, as a tag like "de-DE".
std::optional<std::string> system_locale();

// Not finite -> 1.0; otherwise limited to 0.3 ..= 1.0.
double clamp_opacity(double requested);

}  // namespace velk_ithra_lib
