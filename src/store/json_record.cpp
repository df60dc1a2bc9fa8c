/*
 * Converts text or a value to compact JSON before constructing a Json, so a failed conversion
 * returns its error and no document.
 */
#include "store/json_record.hpp"

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace velk_ithra_lib::store {

std::expected<Json, std::string> Json::parse(std::string_view text) {
  auto compact = platform::json::compact_text(text);
  if (!compact) return std::unexpected(std::move(compact.error()));
  return Json(std::move(*compact));
}

std::expected<Json, std::string> Json::from_value(const platform::json::Value& value) {
  auto compact = platform::json::to_compact(value);
  if (!compact) return std::unexpected(std::move(compact.error()));
  return Json(std::move(*compact));
}

// Parses anew on each call; from_compact does not check its text, and unparsable text yields a
// default Value.
platform::json::Value Json::value() const {
  return platform::json::parse(text_).value_or(platform::json::Value());
}

}  // namespace velk_ithra_lib::store
