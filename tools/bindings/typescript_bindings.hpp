#pragma once
// Writes the page's binding module (web/core/bindings.ts) from the native command and event descriptions.
#include <string>

namespace tools::bindings {

std::string typescript_bindings();

}  // namespace tools::bindings
