// The native pickers and message boxes the page opens through the bridge.
//
// Pickers are GtkFileChooserNative (the desktop portal where there is one); message and
// confirmation boxes are GtkMessageDialogs. All are modal to the window and answer
// asynchronously: the page's promise settles when the user answers. A picker that is
// cancelled gives null; the confirmation gives true only for "Ja".
#include <algorithm>

#include "platform/webview/detail/protocol.hpp"
#include "platform/webview/detail/runtime.hpp"

namespace tavro::platform::webview::detail {
namespace {

// Passed to each response handler as its user data. free_link deletes it when finish_dialog
// disconnects the handler, which happens before the dialog it points to is deleted.
struct Link {
  Runtime* runtime;
  OpenDialog* dialog;
};

// Gives null when no path came back, else the path as a JSON string. When json_string_exact has no
// value for the path, the result is empty, and finish_dialog turns an empty value into the
// PATH_NOT_TEXT error instead of a reply.
std::string path_json(const char* path) {
  if (!path) return "null";
  return json_string_exact(path).value_or(std::string());
}

// Any response other than accept settles the page's promise with null. On accept the chooser's
// filename is read, and a null filename also gives null.
void picker_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* link = static_cast<Link*>(data);
  std::string value = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    value = path_json(chosen);
    g_free(chosen);
  }
  link->runtime->finish_dialog(link->dialog, std::move(value));
}

// A confirmation settles with true only for the Yes response, so Escape or closing the box gives
// false. A plain message settles with null whatever the response.
void message_response(GtkDialog*, gint response, gpointer data) {
  auto* link = static_cast<Link*>(data);
  const bool confirm = link->dialog->kind == DialogKind::Confirm;
  std::string value = confirm ? (response == GTK_RESPONSE_YES ? "true" : "false") : "null";
  link->runtime->finish_dialog(link->dialog, std::move(value));
}

// Runs as the destroy notify of the signal connection, once the handler is disconnected.
void free_link(gpointer data, GClosure*) { delete static_cast<Link*>(data); }

std::string window_title(Runtime& runtime) { return runtime.options_.title; }

}  // namespace

void Runtime::open_folder_picker(Reply reply) {
  open_picker(DialogKind::Folder, "Välj mapp", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {},
              std::move(reply));
}

void Runtime::open_file_picker(const std::vector<FileFilter>& filters, Reply reply) {
  open_picker(DialogKind::File, "Välj fil", GTK_FILE_CHOOSER_ACTION_OPEN, filters,
              std::move(reply));
}

// The chooser is recorded in dialogs_ before it is shown, so its response always finds its entry.
// The OpenDialog keeps its address after the unique_ptr moves into dialogs_, which lets the Link
// hold a raw pointer to it. The reference from gtk_file_chooser_native_new is kept in object and
// dropped by finish_dialog.
void Runtime::open_picker(DialogKind kind, const char* title, GtkFileChooserAction action,
                          const std::vector<FileFilter>& filters, Reply reply) {
  auto dialog = std::make_unique<OpenDialog>();
  dialog->kind = kind;
  dialog->reply.emplace(std::move(reply));
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, GTK_WINDOW(window_), action, "_Välj", "_Avbryt");
  dialog->object = G_OBJECT(native);
  // Each FileFilter becomes one named GTK filter holding all of its patterns. The empty list the
  // folder picker passes adds no filter.
  for (const FileFilter& wanted : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& pattern : wanted.patterns)
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);  // takes the filter
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect_data(native, "response", G_CALLBACK(picker_response),
                        new Link{this, dialog.get()}, free_link, GConnectFlags{});
  dialogs_.push_back(std::move(dialog));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void Runtime::open_message(const std::string& text, bool confirm, Reply reply) {
  auto dialog = std::make_unique<OpenDialog>();
  dialog->kind = confirm ? DialogKind::Confirm : DialogKind::Message;
  dialog->reply.emplace(std::move(reply));
  // The text goes through "%s", so a percent sign in it is shown as written. GTK_BUTTONS_NONE
  // leaves the buttons to the calls below, which fix the responses that message_response and
  // answer_oldest_dialog rely on.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), window_title(*this).c_str());
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(box), "Ja", GTK_RESPONSE_YES);
    gtk_dialog_add_button(GTK_DIALOG(box), "Nej", GTK_RESPONSE_NO);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  }
  // Our own reference: the box may be destroyed with its parent before we let go.
  dialog->object = G_OBJECT(g_object_ref(box));
  g_signal_connect_data(box, "response", G_CALLBACK(message_response), new Link{this, dialog.get()},
                        free_link, GConnectFlags{});
  dialogs_.push_back(std::move(dialog));
  gtk_widget_show(box);
}

// The pointer is looked up first, so a second finish for a dialog already settled does nothing.
// The entry leaves dialogs_ before the reply runs, so the list is already consistent for whatever
// the reply does.
void Runtime::finish_dialog(OpenDialog* dialog, std::string value_json) {
  const auto it = std::find_if(dialogs_.begin(), dialogs_.end(),
                               [dialog](const auto& open) { return open.get() == dialog; });
  if (it == dialogs_.end()) return;
  std::unique_ptr<OpenDialog> done = std::move(*it);
  dialogs_.erase(it);
  // Of the values reaching here, only path_json gives an empty one, when an accepted path has no
  // JSON form.
  if (value_json.empty())
    done->reply->err(std::string(PATH_NOT_TEXT));
  else
    done->reply->ok(std::move(value_json));
  // Both handlers are disconnected whichever kind this is, which also runs free_link. The
  // destruction below then cannot reach a handler holding a pointer to this dialog.
  g_signal_handlers_disconnect_matched(done->object, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(picker_response), nullptr);
  g_signal_handlers_disconnect_matched(done->object, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(message_response), nullptr);
  // Each branch's unref drops the reference taken when the dialog was opened.
  if (GTK_IS_NATIVE_DIALOG(done->object)) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(done->object));
    g_object_unref(done->object);
  } else {
    gtk_widget_destroy(GTK_WIDGET(done->object));
    g_object_unref(done->object);
  }
}

void Runtime::close_dialogs() {
  // The window is going: the dialogs go with it, their replies dropped with the page.
  while (!dialogs_.empty()) {
    // Each finish removes the front entry and settles it with null, so the loop ends once the list
    // is empty.
    OpenDialog* oldest = dialogs_.front().get();
    finish_dialog(oldest, "null");
  }
}

// Reads back what a dialog shows, as WebviewApp::open_dialogs lists it. For a chooser that is its
// title and each filter's glob patterns; for a message box, its title, text and button labels.
DialogInfo Runtime::describe(const OpenDialog& dialog) const {
  DialogInfo info;
  info.kind = dialog.kind;
  if (GTK_IS_NATIVE_DIALOG(dialog.object)) {
    const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(dialog.object));
    info.title = title ? title : "";
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog.object));
    for (GSList* item = filters; item; item = item->next) {
      GtkFileFilter* filter = GTK_FILE_FILTER(item->data);
      FileFilter described;
      const char* name = gtk_file_filter_get_name(filter);
      described.name = name ? name : "";
      GVariant* shape = gtk_file_filter_to_gvariant(filter);  // (sa(us)): 0 = pattern
      GVariant* rules = g_variant_get_child_value(shape, 1);
      for (gsize i = 0; i < g_variant_n_children(rules); ++i) {
        guint32 kind = 0;
        const char* text = nullptr;
        g_variant_get_child(rules, i, "(u&s)", &kind, &text);
        if (kind == 0) described.patterns.emplace_back(text);
      }
      g_variant_unref(rules);
      // The serialised filter may be floating, so it is sunk and then unreffed. This frees it
      // either way, after the child taken from it has been released.
      g_variant_unref(g_variant_ref_sink(shape));
      info.filters.push_back(std::move(described));
    }
    g_slist_free(filters);
    return info;
  }
  GtkWidget* box = GTK_WIDGET(dialog.object);
  const char* title = gtk_window_get_title(GTK_WINDOW(box));
  info.title = title ? title : "";
  char* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  info.text = text ? text : "";
  g_free(text);
  // Labels come in the order OK, Yes, No for whichever of these buttons exist.
  for (const gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response);
    if (button && GTK_IS_BUTTON(button))
      info.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  return info;
}

// Returns false only when no dialog is open. Pickers are settled directly with the given path.
// Message boxes get a response emitted, which reaches finish_dialog through message_response.
bool Runtime::answer_oldest_dialog(DialogAnswer answer, const std::string& path) {
  if (dialogs_.empty()) return false;
  OpenDialog* oldest = dialogs_.front().get();
  const bool accept = answer == DialogAnswer::Accept;
  switch (oldest->kind) {
    case DialogKind::Folder:
    case DialogKind::File:
      // The chooser's own selection is filled asynchronously as it reads the folder;
      // the answer stands in for what the user picked.
      finish_dialog(oldest, accept ? path_json(path.c_str()) : "null");
      return true;
    case DialogKind::Message:
      gtk_dialog_response(GTK_DIALOG(oldest->object),
                          accept ? GTK_RESPONSE_OK : GTK_RESPONSE_DELETE_EVENT);
      return true;
    case DialogKind::Confirm:
      gtk_dialog_response(GTK_DIALOG(oldest->object), accept ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
      return true;
  }
  return false;
}

}  // namespace tavro::platform::webview::detail

namespace tavro::platform::webview {

// Blocks in gtk_dialog_run's own loop, with no parent window, until the box is answered, then
// destroys it. It does not go through dialogs_ or any Reply.
void WebviewApp::show_message(const std::string& title, const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  gtk_dialog_run(GTK_DIALOG(box));  // until OK, Escape or the window manager's close
  gtk_widget_destroy(box);
}

}  // namespace tavro::platform::webview
