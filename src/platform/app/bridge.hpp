#pragma once
// Page -> native commands. The page calls window.__VELK__.invoke(name, args); the native side answers each
// invocation exactly once, with a JSON value or an error text, from any thread.
#include <algorithm>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/handle.hpp"
#include "platform/json/json.hpp"

namespace platform::bridge {

struct ReplyState;

class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  // A reply with no page behind it: its one answer (ok with JSON text, or the error text) goes to `sink`
  // on the answering thread. For invoking commands natively, e.g. once the page is gone.
  static Reply to(std::function<void(bool ok, std::string text)> sink);
  // Each answers once; later answers are ignored. Safe from any thread.
  // `keep_alive` (e.g. the large tree `value` is part of) is held until the page has been handed the answer,
  // then let go of on a worker: freed meanwhile, it would contend with the answer's transfer on the main loop
  // for the allocator.
  void resolve(const json::Value& value, std::shared_ptr<void> keep_alive = nullptr) const;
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

  // Reads one named argument. A missing key or a value of the wrong JSON type gives the invalid-argument
  // text naming the command and the key.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    if (std::ranges::find(too_deep, key) != too_deep.end())
      return std::unexpected(invalid_argument(key, "nested deeper than 127 levels"));
    auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (it == args.end()) return std::unexpected(invalid_argument(key, "missing required key"));
    if constexpr (std::same_as<T, json::Value>) {
      return *it;
    } else if constexpr (std::same_as<T, std::string>) {
      if (!it->is_string()) return std::unexpected(invalid_argument(key, "expected a string"));
      return it->template get<std::string>();
    } else if constexpr (std::same_as<T, double>) {
      if (!it->is_number()) return std::unexpected(invalid_argument(key, "expected a number"));
      return it->template get<double>();
    } else if constexpr (std::same_as<T, std::nullptr_t>) {
      return nullptr;  // only whether it is there
    } else if constexpr (std::same_as<T, bool>) {
      if (!it->is_boolean()) return std::unexpected(invalid_argument(key, "expected a boolean"));
      return it->template get<bool>();
    } else {
      static_assert(sizeof(T) == 0, "unsupported argument type");
    }
  }
  // Like arg<json::Value>, but moves the value out of `args`: a document may be tens of megabytes.
  std::expected<json::Value, std::string> take(std::string_view key) {
    auto value = arg<std::nullptr_t>(key);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::move(*args.find(std::string(key)));
  }
  std::string invalid_argument(std::string_view key, std::string_view why) const {
    return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(why);
  }
};

// A value as the compact JSON text the page reads back; an error for one nested deeper than a document
// may be. Strings that are not valid UTF-8 are written with replacement characters.
std::expected<std::string, std::string> reply_text(const json::Value& value);

// Gives memory freed by large documents back to the system, on a thread of the bridge's own, once no work on
// a large document has been under way for a moment. The allocator keeps the high-water mark of every thread's
// arena otherwise. Work on a large document is marked by a begin and an end; return_memory is an end with no
// work of its own.
void large_work_begins();
void large_work_ends();
void return_memory();

// The bridge's own texts.
std::string not_found_text(std::string_view command);

// The script injected at document start of the top frame only that defines window.__VELK__. `key` is the
// window's bridge key, which it puts before every message; the commands named in `posted_commands` (those
// that promise no order with the ones sent after them) are posted to the "ipc" scheme rather than sent as
// script messages; a command named in `closing_commands` waits until the posted ones under way have been
// answered.
std::string page_shim(std::string_view key, const std::vector<std::string>& posted_commands,
                      const std::vector<std::string>& closing_commands);
// The script injected at document start of every frame: a sub-frame that can reach the top page shuts its
// bridge.
std::string_view frame_guard();

}  // namespace platform::bridge
