// The GTK side of the web-view layer: the queue into the main loop and the state that
// lives on the GTK thread (window, view, pending replies, open dialogs). Private to
// platform/webview; the only header of the layer that names GTK and WebKit types.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webview/detail/desktop_scheme.hpp"
#include "platform/webview/webview.hpp"

namespace tavro::platform::webview::detail {

// The one way into the GTK thread. Tasks run on the main loop in the order they were
// posted; once closed, posted tasks are dropped.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(Runtime* runtime) : runtime_(runtime) {}

  // Any thread. False (and `task` dropped) when the loop is closed.
  bool post(std::function<void()> task);
  // GTK thread: runs what is queued.
  void drain();
  // GTK thread: drops what is queued and refuses what comes later.
  void close();
  // Only dereferenced by tasks, which run on the GTK thread while the runtime lives.
  Runtime* runtime() const { return runtime_; }

 private:
  Runtime* const runtime_;  // constant after construction
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool scheduled_ = false;                   // guarded by mutex_
  bool closed_ = false;                      // guarded by mutex_
};

// A bridge message waiting for its answer: WebKit's reply and the script context the
// answer is built in. Both are GTK-thread objects, released only on that thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

// An open picker or message box. `object` is a GtkFileChooserNative or a GtkDialog.
struct OpenDialog {
  DialogKind kind = DialogKind::Message;
  GObject* object = nullptr;
  std::optional<Reply> reply;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();

  std::shared_ptr<Loop> loop() const { return loop_; }

  // webview.cpp: the main loop, the window and the view.
  std::expected<int, std::string> run(std::function<std::expected<void, std::string>()> ready);
  std::expected<void, std::string> open_window(WindowOptions options);
  void destroy_window();
  void exit(int code);
  void run_event(const std::string& script);
  // Hands an http: or https: address to the desktop's browser.
  void open_in_browser(const std::string& url);

  // bridge.cpp: messages from the page and their replies.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void finish_reply(std::uint64_t id, const std::string& reply_json);

  // dialogs.cpp: the pickers and message boxes.
  void open_folder_picker(Reply reply);
  void open_file_picker(const std::vector<FileFilter>& filters, Reply reply);
  void open_picker(DialogKind kind, const char* title, GtkFileChooserAction action,
                   const std::vector<FileFilter>& filters, Reply reply);
  void open_message(const std::string& text, bool confirm, Reply reply);
  void finish_dialog(OpenDialog* dialog, std::string value_json);
  DialogInfo describe(const OpenDialog& dialog) const;
  bool answer_oldest_dialog(DialogAnswer answer, const std::string& path);
  void close_dialogs();

  // Constant after construction.
  const std::shared_ptr<Loop> loop_;

  // GTK thread only.
  GMainLoop* main_loop_ = nullptr;
  std::optional<int> exit_code_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  WindowOptions options_;
  bool loaded_ = false;
  std::function<void()> destroyed_hook_;
  CommandHandler command_handler_;
  std::function<void(const std::string&)> refused_observer_;
  std::uint64_t next_reply_id_ = 0;
  std::map<std::uint64_t, PendingReply> pending_;
  std::list<std::unique_ptr<OpenDialog>> dialogs_;
  DesktopScheme desktop_scheme_;
};

}  // namespace tavro::platform::webview::detail
