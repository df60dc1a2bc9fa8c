#pragma once
// Page -> native commands. The page calls window.__VELK__.invoke(name, args); the native side answers each
// invocation exactly once, with a JSON value or an error text, from any thread.
#include <algorithm>
#include <concepts>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/handle.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace platform::bridge {

struct ReplyState;

class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  // A reply with no page behind it: its one answer (ok with JSON text, or the error text) goes to `sink`
  // on the answering thread. For invoking commands natively, e.g. once the page is gone.
  static Reply to(std::function<void(bool ok, std::string text)> sink);
  // Each answers once; later answers are ignored. Safe from any thread.
  void resolve(const json::Value& value) const;
  // `json_text` is a compact JSON text already, answered as it stands (a loaded document's).
  void resolve_json(std::string json_text) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  std::shared_ptr<ReplyState> state_;
};

struct Invocation {
  std::string command;
  json::Value args;  // an object
  std::string window_label;
  app::AppHandle app;
  Reply reply;
  // Keys the page sent with values nested deeper than a document may be; they are not in `args`.
  std::vector<std::string> too_deep = {};
  // Arguments large enough to be documents (a megabyte of text or more), kept as their compact JSON text and
  // not in `args`: such a document is stored or handed back as the text it came in.
  std::map<std::string, std::string, std::less<>> texts = {};

  // Reads one named argument. A missing key or a value of the wrong JSON type gives the invalid-argument
  // text naming the command and the key.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    if (std::ranges::find(too_deep, key) != too_deep.end())
      return std::unexpected(invalid_argument(key, "nested deeper than 127 levels"));
    if (auto text = texts.find(key); text != texts.end()) {
      // Read as a value only when asked for as one, which no command does with a document.
      if constexpr (std::same_as<T, std::nullptr_t>) return nullptr;
      return as<T>(json::parse(text->second).value_or(json::Value()), key);
    }
    auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (it == args.end()) return std::unexpected(invalid_argument(key, "missing required key"));
    return as<T>(*it, key);
  }
  template <class T>
  std::expected<T, std::string> as(const json::Value& value, std::string_view key) const {
    if constexpr (std::same_as<T, json::Value>) {
      return value;
    } else if constexpr (std::same_as<T, std::string>) {
      if (!value.is_string()) return std::unexpected(invalid_argument(key, "expected a string"));
      return value.template get<std::string>();
    } else if constexpr (std::same_as<T, double>) {
      if (!value.is_number()) return std::unexpected(invalid_argument(key, "expected a number"));
      return value.template get<double>();
    } else if constexpr (std::same_as<T, std::nullptr_t>) {
      return nullptr;  // only whether it is there
    } else if constexpr (std::same_as<T, bool>) {
      if (!value.is_boolean()) return std::unexpected(invalid_argument(key, "expected a boolean"));
      return value.template get<bool>();
    } else {
      static_assert(sizeof(T) == 0, "unsupported argument type");
    }
  }
  // A document argument as its compact JSON text, moved out: a document may be tens of megabytes.
  std::expected<std::string, std::string> take_text(std::string_view key) {
    auto present = arg<std::nullptr_t>(key);
    if (!present) return std::unexpected(std::move(present.error()));
    if (auto text = texts.find(key); text != texts.end()) return std::move(texts.extract(text).mapped());
    auto written = json::to_compact(*args.find(std::string(key)));
    if (!written) return std::unexpected(invalid_argument(key, written.error()));
    return std::move(*written);
  }
  std::string invalid_argument(std::string_view key, std::string_view why) const {
    return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(why);
  }
};

// A value as the compact JSON text the page reads back; an error for one nested deeper than a document
// may be. Strings that are not valid UTF-8 are written with replacement characters.
std::expected<std::string, std::string> reply_text(const json::Value& value);

// The bridge's own texts: a command no one carries out, and one the access table does not grant.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command);

// The script injected at document start of the top frame only that defines window.__VELK__. `key` is the
// window's bridge key, which it puts before every message; the commands named in `posted_commands` (those
// that promise no order with the ones sent after them) are posted to the "ipc" scheme rather than sent as
// script messages; a command named in `closing_commands` waits until the posted ones under way that are named
// in `before_close` have been answered.
std::string page_shim(std::string_view key, const std::vector<std::string>& posted_commands,
                      const std::vector<std::string>& closing_commands,
                      const std::vector<std::string>& before_close);
// The script injected at document start of every frame: a sub-frame that can reach the top page shuts its
// bridge.
std::string_view frame_guard();

}  // namespace platform::bridge
