#pragma once
// `Json`: a front-end document that this side stores and hands back without looking inside it.
// It stands for its one value on the bridge and in files, and is held as its compact JSON text, the form it
// is stored and answered in: a large document passes through without ever being built as a value.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"

namespace velk_ithra_lib::store {

class Json {
 public:
  // The document in a JSON text, read strictly; the reader's error otherwise.
  static std::expected<Json, std::string> parse(std::string_view text);
  // The document of a value; the writer's error for one no JSON text can carry.
  static std::expected<Json, std::string> from_value(const platform::json::Value& value);
  // The document whose compact text this already is, as compact_text or to_compact wrote it.
  static Json from_compact(std::string text) { return Json(std::move(text)); }

  const std::string& text() const { return text_; }
  std::string take_text() && { return std::move(text_); }
  // Built when asked for: the document as a value.
  platform::json::Value value() const;

  // One value has one compact text.
  friend bool operator==(const Json&, const Json&) = default;

 private:
  explicit Json(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velk_ithra_lib::store
