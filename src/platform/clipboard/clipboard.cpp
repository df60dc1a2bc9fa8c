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
    // Offered with a length of our own: the toolkit's set_text keeps a C string, which ends at the first NUL.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* offered = new std::string(text);
    const bool owned = gtk_clipboard_set_with_data(
        board, targets, static_cast<guint>(count),
        [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
          const auto* held = static_cast<const std::string*>(data);
          gtk_selection_data_set_text(selection, held->data(), static_cast<gint>(held->size()));
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, offered);
    gtk_target_table_free(targets, count);
    if (!owned) {
      delete offered;
      return std::unexpected("the clipboard refused the text");
    }
    // Hand the text to a clipboard manager, when one runs, so it outlives this process.
    gtk_clipboard_set_can_store(board, nullptr, 0);
    return {};
  });
  if (!done) return std::unexpected("the event loop is no longer running");
  return *done;
}

}  // namespace platform::clipboard
