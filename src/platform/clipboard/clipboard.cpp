#include "platform/clipboard/clipboard.hpp"

#include <gtk/gtk.h>

#include "platform/main_thread/main_thread.hpp"

namespace platform::clipboard {

app::Status Service::init(app::AppHandle app, const json::Value&) {
  if (!gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD))
    startup_error_ = "the clipboard is not available on this display";
  // The command layer finds the service through the managed state.
  app.manage(std::shared_ptr<Service>(this, [](Service*) {}));
  return {};
}

app::Status Service::write_text(const std::string& text) {
  if (startup_error_) return std::unexpected(*startup_error_);
  auto done = main_thread::on_main_wait([&text]() -> app::Status {
    GtkClipboard* board = gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    if (!board) return std::unexpected("the clipboard is not available on this display");
    gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
    // Hand the text to a clipboard manager, when one runs, so it outlives this process.
    gtk_clipboard_set_can_store(board, nullptr, 0);
    return {};
  });
  if (!done) return std::unexpected("the event loop is no longer running");
  return *done;
}

}  // namespace platform::clipboard
