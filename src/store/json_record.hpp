#pragma once
// `Json`: a front-end document that this side stores and hands back without looking inside it.
// It stands for its one value on the bridge and in files.
#include "platform/json/json.hpp"

namespace velk_ithra_lib::settings {

struct Json {
  platform::json::Value value;

  friend bool operator==(const Json&, const Json&) = default;
};

inline void to_json(platform::json::Value& out, const Json& document) {
  out = document.value;
}
inline void from_json(const platform::json::Value& in, Json& document) {
  document.value = in;
}

}  // namespace velk_ithra_lib::settings
