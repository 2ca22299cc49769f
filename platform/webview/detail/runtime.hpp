// The GTK side of the web-view layer: the queue into the main loop and the state that
// lives on the GTK thread (window, view, pending replies, open dialogs). Private to
// platform/webview; the only header of the layer that names GTK and WebKit types.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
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
//
// Events for the page are tasks of their own kind, paced to what the page can take: the
// events queued together go to the page as one script, and the next script waits until
// the page has run the last one and a frame has passed since it went. An answer may
// stream thousands of pieces a second; sent one script each, they queued up in the page
// faster than it ran them, so it drew seconds behind the stream, and a click on its stop
// button waited behind them all. Paced, the page has at most one script of events before
// it. Tasks behind a held event wait with it, so replies still follow the events emitted
// before them.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  using Clock = std::chrono::steady_clock;
  // The least time between two scripts of events: one frame.
  static constexpr auto EVENT_FRAME = std::chrono::milliseconds(16);
  // A script of events the page has not finished after this long holds nothing back.
  static constexpr auto EVENT_STALL = std::chrono::milliseconds(1000);

  explicit Loop(Runtime* runtime) : runtime_(runtime) {}

  // Any thread. False (and `task` dropped) when the loop is closed.
  bool post(std::function<void()> task);
  // Any thread: `task` runs as soon as the GTK thread is free, ahead of everything
  // queued and of input, as the window manager's close does. For the end of the
  // program alone: what is queued then is dropped with the window. Dropped if the loop
  // is closed by then.
  void post_first(std::function<void()> task);
  // Any thread: one event's script for the page (event_script). False when closed.
  bool post_event(std::string script);
  // GTK thread: runs what is queued, up to an event that must wait.
  void drain();
  // GTK thread: the page is gone; no script of events is awaited any more.
  void page_gone();
  // GTK thread: drops what is queued and refuses what comes later.
  void close();
  // Only dereferenced by tasks, which run on the GTK thread while the runtime lives.
  Runtime* runtime() const { return runtime_; }

 private:
  // Work to run, or (when `work` is empty) an event's script.
  struct Task {
    std::function<void()> work;
    std::string event;
  };
  bool push(Task task);
  void send_events(std::string script);
  void events_ran(std::uint64_t script);
  void hold(std::deque<Task> rest, Clock::time_point until);
  void wake_at(Clock::time_point when);
  void cancel_wake();
  static gboolean woken(gpointer data);

  Runtime* const runtime_;  // constant after construction
  std::mutex mutex_;
  std::deque<Task> tasks_;  // guarded by mutex_
  bool scheduled_ = false;  // guarded by mutex_: a drain will come without another post
  bool closed_ = false;     // guarded by mutex_

  // GTK thread only.
  std::uint64_t scripts_sent_ = 0;
  std::optional<Clock::time_point> awaited_since_;  // the last script, until the page ran it
  Clock::time_point last_sent_{};
  guint wake_ = 0;  // the timer of a held drain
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
  // Runs a script of events in the page; `ran` is called on this thread once the page
  // has run it. False, and `ran` dropped, when there is no page.
  bool run_events(const std::string& script, std::function<void()> ran);
  // Hands an http: or https: address to the desktop's browser; fails with
  // BROWSER_NOT_STARTED and GLib's reason when xdg-open could not be started.
  [[nodiscard]] std::expected<void, std::string> open_in_browser(const std::string& url);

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
