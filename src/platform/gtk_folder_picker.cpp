#include "platform/gtk_folder_picker.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

// One pick, shared by the waiting thread and the dialog's handlers; the first answer wins.
struct Pick {
  std::optional<fs::path> start;
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::optional<fs::path> folder;

  void finish(std::optional<fs::path> chosen) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    folder = std::move(chosen);
    answered.notify_all();
  }
};

using PickRef = std::shared_ptr<Pick>;

void drop_ref(gpointer data, GClosure*) { delete static_cast<PickRef*>(data); }

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  (*static_cast<PickRef*>(data))->finish(std::move(chosen));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed by anyone else must not leave its caller waiting.
void on_destroy(GtkWidget*, gpointer data) { (*static_cast<PickRef*>(data))->finish(std::nullopt); }

void show_dialog(const PickRef& pick) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // Only folders with a native path can be answered.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (pick->start) gtk_file_chooser_set_current_folder(chooser, pick->start->c_str());
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PickRef(pick), drop_ref, GConnectFlags{});
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), new PickRef(pick), drop_ref, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

GtkFolderPicker::GtkFolderPicker(MainPoster post_to_main) : post_to_main_(std::move(post_to_main)) {}

std::optional<fs::path> GtkFolderPicker::pick_folder(const std::optional<fs::path>& start) {
  auto pick = std::make_shared<Pick>();
  pick->start = start;
  // Through the loop's own queue, whose end answers what it can no longer run.
  post_to_main_([pick] { show_dialog(pick); }, [pick] { pick->finish(std::nullopt); });
  std::unique_lock lock(pick->mutex);
  pick->answered.wait(lock, [&] { return pick->done; });
  return pick->folder;
}

}  // namespace velmor::platform
