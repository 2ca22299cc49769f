// The desktop window: one GTK window holding one web view that shows the page.
//
// `WebviewApp` owns GTK and its main loop. The thread that calls `start` becomes the GTK
// thread; every member is for that thread only, except `dispatch`, `handle` and the
// `Reply` objects given to the command handler, which are the ways in from other
// threads. Work handed in from other threads goes through one queue that the main loop
// drains, so what was handed in first runs first: replies and events keep their order.
//
// The page talks to native code through the bridge (docs/formats/page-bridge.md):
// it invokes commands, which reach the command handler, and opens the native pickers
// and message boxes. The view shows only the page under the `tavro:` scheme; links to
// http: and https: open in the desktop's browser, anything else is refused, and a
// bridge message is answered only while the view shows the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/app_handle.hpp"
#include "platform/webview/assets.hpp"

namespace tavro::platform::webview {

namespace detail {
class Loop;
class Runtime;
}  // namespace detail

// The promise of one bridge message. Answer it once, from any thread, at any time; a
// second answer is ignored, and one that comes after the window is gone is dropped.
// A reply destroyed unanswered answers with an error, so no promise waits for ever.
class Reply {
 public:
  Reply(std::shared_ptr<detail::Loop> loop, std::uint64_t id);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Resolves the page's promise with {"ok": value}; `value_json` is one JSON value.
  void ok(std::string value_json);
  // Resolves the page's promise with {"err": text}.
  void err(std::string text);

 private:
  void answer(std::string reply_json);
  std::shared_ptr<detail::Loop> loop_;
  std::uint64_t id_ = 0;
};

// One invoke from the page: the command's name and its argument value as JSON text
// ("{}" when the page sent none).
struct Command {
  std::string name;
  std::string args_json;
};

// Runs on the GTK thread; answers through `reply`, now or later from any thread.
using CommandHandler = std::function<void(const Command& command, Reply reply)>;

struct WindowOptions {
  std::string title;
  int width = 1200;  // inner size, logical pixels
  int height = 780;
  int min_width = 900;
  int min_height = 560;
  // Where the page's storage (local storage, caches) lives; empty keeps nothing.
  std::filesystem::path storage_dir;
  // The page's files; the program's own page unless a test gives another.
  AssetTable assets = embedded_page();
  // Developer tools and the context menu; off in the product.
  bool developer_tools = false;
  // Opens an http: or https: address in the desktop's browser; empty means xdg-open.
  std::function<void(const std::string& url)> open_external;
};

struct FileFilter {
  std::string name;                   // "GGUF"
  std::vector<std::string> patterns;  // "*.gguf"
  bool operator==(const FileFilter&) const = default;
};

enum class DialogKind { Folder, File, Message, Confirm };

// What an open dialog shows, read back from the dialog itself (test seam).
struct DialogInfo {
  DialogKind kind = DialogKind::Message;
  std::string title;
  std::string text;                  // message and confirmation boxes
  std::vector<std::string> buttons;  // message and confirmation boxes, in order
  std::vector<FileFilter> filters;   // pickers
};

enum class DialogAnswer {
  Accept,  // a picker chooses the given path; "OK"; "Ja"
  Cancel,  // a picker is cancelled (null); the message box closes; "Nej"
};

class WebviewApp {
 public:
  // Starts GTK on the calling thread; fails with a text when there is no display.
  // Numbers are formatted with LC_NUMERIC "C" from here on.
  [[nodiscard]] static std::expected<std::unique_ptr<WebviewApp>, std::string> start();
  WebviewApp(const WebviewApp&) = delete;
  WebviewApp& operator=(const WebviewApp&) = delete;
  // Closes a window still open without calling the hooks, and drops queued work.
  ~WebviewApp();

  // Any thread: runs `work` on the GTK thread, after all work handed in before it.
  // Dropped when the application is gone.
  void dispatch(std::function<void()> work);
  // Any thread: the handle core code emits events through.
  std::shared_ptr<AppHandle> handle() const;

  // Runs the main loop. `on_ready` runs once, on the loop; its error ends the loop and
  // is returned. Otherwise returns the exit code once the window is gone (0) or
  // `request_exit` was called.
  [[nodiscard]] std::expected<int, std::string> run(
      std::function<std::expected<void, std::string>()> on_ready);

  // Shows `text` in a message box of its own, titled `title`, with no window needed, and
  // returns once the user has closed it. For what ends the program before its window.
  void show_message(const std::string& title, const std::string& text);

  // Makes the window and loads the page. One window at a time.
  [[nodiscard]] std::expected<void, std::string> open_window(WindowOptions options);
  bool has_window() const;
  // Runs on the GTK thread when the window has been destroyed.
  void on_window_destroyed(std::function<void()> hook);
  void set_command_handler(CommandHandler handler);

  // --- Test seam (GTK thread) ---

  // Iterates the main loop until `done` holds or `timeout` passes; true if it held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // True once the page has finished loading.
  bool page_loaded() const;
  // The address the view shows.
  std::string current_url() const;
  // Runs `body` as an async function in the page; `done` gets the JSON of what it
  // returned, or the exception's text as the error.
  void call_script(std::string body,
                   std::function<void(std::expected<std::string, std::string>)> done);
  // Saves what the view shows as a PNG; `done` gets the outcome.
  void save_snapshot(std::filesystem::path png,
                     std::function<void(std::expected<void, std::string>)> done);
  // Destroys the window as the window manager's close would.
  void close_window();
  // The dialogs now open, oldest first; and an answer to the oldest, as the user's
  // click would give it. False when no dialog is open.
  std::vector<DialogInfo> open_dialogs() const;
  bool answer_dialog(DialogAnswer answer, std::string path = {});
  // Called with every URL the view refused to show.
  void on_navigation_refused(std::function<void(const std::string& url)> observer);

 private:
  explicit WebviewApp(std::unique_ptr<detail::Runtime> runtime);
  std::unique_ptr<detail::Runtime> runtime_;
};

}  // namespace tavro::platform::webview
