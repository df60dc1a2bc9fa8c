#pragma once
// The JSON value: nlohmann::json, whose objects are std::map and so ordered by the keys' bytes.
// Strict reading and the exact writers live beside this header.
#include <nlohmann/json.hpp>

namespace platform::json {
using Value = nlohmann::json;
}
