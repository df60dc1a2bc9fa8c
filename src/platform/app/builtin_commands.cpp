// The framework's own commands that the bridge carries out for a page, as far as the access table lets it.
#include <atomic>

#include "platform/app/bridge_internal.hpp"

namespace platform::bridge {
namespace {

// Reached for a command the access table allows but no branch below handles; a name the
// application does not know gets not_found_text from dispatch instead.
std::string unsupported_text(std::string_view key) {
  return "command " + std::string(key) + " is not available on this platform";
}

using WindowQuery = std::function<json::Value(const window::Window&, std::string&)>;

// Turns a window query's result into JSON. On failure it stores the message in `error` and returns
// null, a placeholder that `answer` drops because it tests `error` first.
template <class R, class F>
json::Value from(const R& result, std::string& error, F convert) {
  if (!result) {
    error = result.error();
    return nullptr;
  }
  return convert(*result);
}

}  // namespace

// Runs from dispatch for names starting with "plugin:" and compares the name branch by branch.
// Each path must answer before it returns: a reply let go unanswered is rejected by ~ReplyState
// with a general text.
void run_builtin(const std::shared_ptr<app::AppCore>& core, Invocation& inv) {
  const std::string& key = inv.command;
  app::AppHandle app = inv.app;
  auto self = app.get_window(inv.window_label);
  // Rejects by itself when the window is gone, so callers just return; going on would dereference
  // an empty optional.
  auto need_window = [&]() -> bool {
    if (!self) inv.reply.reject("window not found");
    return self.has_value();
  };
  // Shared by `from` and `answer`: in answer(from(...)) the argument is evaluated first, so a
  // failure is already recorded here when `answer` looks.
  std::string error;
  auto answer = [&](json::Value value) {
    if (!error.empty())
      inv.reply.reject(error);
    else
      inv.reply.resolve(value);
  };
  // One counter for the whole process, so ids differ between windows too: the first listen gets 1,
  // the next 2.
  static std::atomic<uint64_t> next_listener{1};

  if (key == "plugin:event|listen") {
    inv.reply.resolve(next_listener++);
  } else if (key == "plugin:event|unlisten") {
    inv.reply.resolve(nullptr);
  } else if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = inv.arg<std::string>("event");
    if (!event) return inv.reply.reject(event.error());
    // The payload may be left out (null), but not nested deeper than a document may be.
    auto sent = inv.arg<json::Value>("payload");
    // Decoding leaves a too deeply nested argument out and lists its name in too_deep, which tells
    // it apart from a payload that was never sent. Only the former is refused.
    if (!sent && std::ranges::find(inv.too_deep, "payload") != inv.too_deep.end())
      return inv.reply.reject(sent.error());
    json::Value payload = sent ? std::move(*sent) : json::Value();
    if (key == "plugin:event|emit_to") {
      // The target may be a plain label or an object: "main" and {"label": "main"} both give main.
      // Other shapes leave the label empty.
      auto target = inv.args.is_object() ? inv.args.value("target", json::Value()) : json::Value();
      std::string label = target.is_string() ? target.get<std::string>()
                          : target.is_object() && target.contains("label") && target["label"].is_string()
                              ? target["label"].get<std::string>()
                              : std::string();
      if (auto w = app.get_window(label))
        (void)w->eval_script(dispatch_script(*event, to_text(payload), label));
    } else {
      app.emit(*event, payload);
    }
    // Resolves even when no window has the target label, so the page cannot tell from the reply
    // whether the event arrived.
    inv.reply.resolve(nullptr);
  } else if (key == "plugin:window|start_dragging") {
    if (!need_window()) return;
    auto ok = self->start_dragging();
    ok ? inv.reply.resolve(nullptr) : inv.reply.reject(ok.error());
  } else if (key == "plugin:window|internal_toggle_maximize") {
    // The window is not maximizable: a double click on the drag region does nothing.
    inv.reply.resolve(nullptr);
  } else if (key == "plugin:window|is_visible") {
    if (!need_window()) return;
    answer(from(self->is_visible(), error, [](bool b) { return json::Value(b); }));
  } else if (key == "plugin:window|is_minimized") {
    if (!need_window()) return;
    answer(from(self->is_minimized(), error, [](bool b) { return json::Value(b); }));
  } else if (key == "plugin:window|is_always_on_top") {
    if (!need_window()) return;
    answer(from(self->is_always_on_top(), error, [](bool b) { return json::Value(b); }));
  } else if (key == "plugin:window|inner_size" || key == "plugin:window|outer_size") {
    if (!need_window()) return;
    answer(from(self->inner_size(), error, [](window::Size s) {
      return json::Value{{"width", s.width}, {"height", s.height}};
    }));
  } else if (key == "plugin:window|outer_position" || key == "plugin:window|inner_position") {
    if (!need_window()) return;
    answer(from(self->outer_position(), error, [](window::Point p) {
      return json::Value{{"x", p.x}, {"y", p.y}};
    }));
  } else if (key == "plugin:window|scale_factor") {
    if (!need_window()) return;
    answer(from(self->scale_factor(), error, [](double s) { return json::Value(s); }));
  } else if (key == "plugin:window|title") {
    if (!need_window()) return;
    answer(from(self->title(), error, [](const std::string& t) { return json::Value(t); }));
  } else if (key == "plugin:window|get_all_windows") {
    // Made an array from the start, so that with no windows the page gets [] and not null.
    json::Value labels = json::Value::array();
    for (auto& w : app.windows()) labels.push_back(w.label());
    inv.reply.resolve(labels);
  } else if (key == "plugin:app|identifier") {
    inv.reply.resolve(core->config.identifier);
  } else {
    inv.reply.reject(unsupported_text(key));
  }
}

}  // namespace platform::bridge
