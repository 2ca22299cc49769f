// The window, the view and the main loop.
//
// Sections: the application handle; the page's scheme; navigation lock-down; the window;
// WebviewApp and its test seam. The queue into the main loop is loop.cpp.
#include "platform/webview/webview.hpp"

#include <clocale>
#include <exception>

#include "platform/webview/detail/protocol.hpp"
#include "platform/webview/detail/runtime.hpp"

namespace tavro::platform::webview {
namespace detail {

// ---- The application handle ----------------------------------------------------------

namespace {

// Both calls go through the shared Loop, whose queue takes work from any thread.
class Handle final : public AppHandle {
 public:
  explicit Handle(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

  std::expected<void, EmitError> emit(std::string_view name, std::string payload_json) override {
    // An invalid name is refused before anything is queued. A valid one becomes one script from
    // event_script and joins the queue behind earlier work and events.
    if (!is_valid_event_name(name))
      return std::unexpected(EmitError{"ogiltigt händelsenamn: " + std::string(name)});
    loop_->post_event(event_script(name, payload_json));
    return {};
  }

  void request_exit(int exit_code) override {
    // Not behind the queue: a page that keeps the main thread busy (a long scan's
    // refreshes) would hold the end of the program, while a click on the window's close
    // ends it at once.
    auto* loop = loop_.get();
    loop_->post_first([loop, exit_code] { loop->runtime()->exit(exit_code); });
  }

 private:
  std::shared_ptr<Loop> loop_;
};

// ---- The page's scheme ---------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  // Serves each request of the page's scheme from the asset table: serve_asset decides status,
  // type and headers. The body is copied into a GBytes, so the response does not depend on served
  // once this returns.
  auto* runtime = static_cast<Runtime*>(data);
  const AssetResponse served =
      serve_asset(runtime->options_.assets, webkit_uri_scheme_request_get_uri(request));
  const auto length = static_cast<gssize>(served.body.size());
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", served.mime.c_str());
  // replace, not append: a Content-Type among served.headers overrides the one set just above.
  for (const auto& [name, value] : served.headers)
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- Navigation lock-down ------------------------------------------------------------

void refuse(Runtime* runtime, const std::string& url) {
  if (runtime->refused_observer_) runtime->refused_observer_(url);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  // Responses are left to WebKit's default handling; only navigation and new-window decisions are
  // checked below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* runtime = static_cast<Runtime*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = raw ? raw : "";
  // Page URLs may only load in this view, never as a new window. External URLs go to the browser
  // only for a link click, in this view or as a new window, and every other navigation to them is
  // refused. Each refused case is ignored and reported to the observer.
  switch (classify_url(url)) {
    case UrlKind::Page:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      break;  // the page never opens a second window
    case UrlKind::External:
      if (webkit_navigation_action_get_navigation_type(action) ==
          WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
        webkit_policy_decision_ignore(decision);
        // A click has no answer to carry a failure: the link simply does not open.
        (void)runtime->open_in_browser(url);
        return TRUE;
      }
      break;
    case UrlKind::Refused: break;
  }
  webkit_policy_decision_ignore(decision);
  refuse(runtime, url);
  return TRUE;
}

// Connected only without developer tools; TRUE keeps the menu from showing.
gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                               gpointer) {
  return TRUE;
}

// Every permission the page asks for is denied.
gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // True only after the finished event. Any event of a later load, such as its start, sets it back
  // to false, so page_loaded follows the current load.
  static_cast<Runtime*>(data)->loaded_ = event == WEBKIT_LOAD_FINISHED;
}

gboolean message_received(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  // on_message answers through reply; TRUE ends the signal's emission here.
  static_cast<Runtime*>(data)->on_message(value, reply);
  return TRUE;
}

// Runs however the window's destruction was started; this is how exit, close_window and the
// destructor reach destroy_window.
void window_destroyed(GtkWidget*, gpointer data) { static_cast<Runtime*>(data)->destroy_window(); }

}  // namespace

// ---- The window ----------------------------------------------------------------------

Runtime::Runtime() : loop_(std::make_shared<Loop>(this)) {}

Runtime::~Runtime() {
  // The application is going away: its hooks may refer to what is already gone, so a
  // window still open now closes without calling them.
  destroyed_hook_ = nullptr;
  command_handler_ = nullptr;
  refused_observer_ = nullptr;
  // This destroy runs destroy_window through the destroy signal, with the hooks already cleared.
  // Closing the loop afterwards drops whatever that queued.
  if (window_) gtk_widget_destroy(window_);
  loop_->close();
}

std::expected<int, std::string> Runtime::run(
    std::function<std::expected<void, std::string>()> ready) {
  // Shared with the task: should the loop end before the task ran, the task may still
  // sit in the queue after this returns.
  struct Start {
    std::function<std::expected<void, std::string>()> ready;
    std::optional<std::string> failure;
  };
  auto start = std::make_shared<Start>(Start{std::move(ready), std::nullopt});
  main_loop_ = g_main_loop_new(nullptr, FALSE);
  // ready runs as the first queued task, on the GTK thread once the main loop turns. A failure or
  // exception is stored in start and ends the loop, and run then returns it as the error.
  loop_->post([this, start] {
    std::expected<void, std::string> outcome;
    try {
      outcome = start->ready();
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string("internt fel: ") + e.what());
    } catch (...) {
      outcome = std::unexpected(std::string("internt fel"));
    }
    if (!outcome) {
      start->failure = outcome.error();
      if (main_loop_) g_main_loop_quit(main_loop_);
    }
  });
  g_main_loop_run(main_loop_);
  g_main_loop_unref(main_loop_);
  // Cleared so that a later exit or destroy_window does not quit a loop that is gone.
  main_loop_ = nullptr;
  if (start->failure) return std::unexpected(*start->failure);
  // A loop that ended without exit, as when the window closed, gives exit code 0.
  return exit_code_.value_or(0);
}

std::expected<void, std::string> Runtime::open_window(WindowOptions options) {
  // One window at a time; another may be opened after destroy_window clears window_.
  if (window_) return std::unexpected(std::string("fönstret är redan öppet"));
  options_ = std::move(options);

  WebKitWebsiteDataManager* data_manager = nullptr;
  // An empty storage_dir keeps site data in memory only; otherwise it goes under storage_dir/data
  // and storage_dir/cache.
  if (options_.storage_dir.empty()) {
    data_manager = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string data_dir = (options_.storage_dir / "data").string();
    const std::string cache_dir = (options_.storage_dir / "cache").string();
    data_manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(SCHEME);
  // Requests of the page's scheme go to serve_request with this Runtime as data. The scheme is
  // then registered as secure and CORS-enabled.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_manager_ = webkit_user_content_manager_new();
  // The signal's detail must match the handler name tavro for message_received to get the page's
  // messages.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, "tavro",
                                                                         nullptr);
  g_signal_connect(content_manager_, "script-message-with-reply-received::tavro",
                   G_CALLBACK(message_received), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
  // Scripts may not open windows on their own, and swipe gestures cannot navigate back or forward.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The view's floating reference is taken over by the window in gtk_container_add. view_ is
  // therefore a borrowed pointer, valid until destroy_window clears it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_manager_, "settings",
                                       settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(deny_permission), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
  if (!options_.developer_tools)
    g_signal_connect(view_, "context-menu", G_CALLBACK(suppress_context_menu), this);
  gtk_widget_set_size_request(GTK_WIDGET(view_), options_.min_width, options_.min_height);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(window_destroyed), this);
  // Reset before loading, so page_loaded stays false until this load finishes.
  loaded_ = false;
  const std::string page(PAGE_URL);
  webkit_web_view_load_uri(view_, page.c_str());
  gtk_widget_show_all(window_);
  return {};
}

// window_ is cleared first, so the nested call that gtk_widget_destroy makes through the destroy
// signal returns at once. Owed replies, held events and dialogs are let go before the view and
// context references are dropped. Handlers are disconnected first, so no WebKit callback reaches
// this Runtime afterwards.
void Runtime::destroy_window() {
  if (!window_) return;
  GtkWidget* window = window_;
  window_ = nullptr;
  // Replies still owed to this page are dropped: the page is gone.
  for (auto& [id, pending] : pending_) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  pending_.clear();
  loop_->page_gone();
  close_dialogs();
  g_signal_handlers_disconnect_by_data(content_manager_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
  loaded_ = false;
  g_object_unref(content_manager_);
  content_manager_ = nullptr;
  g_object_unref(context_);
  context_ = nullptr;
  // When called from the window's own destroy signal, the window is already being destroyed and is
  // left alone.
  if (gtk_widget_in_destruction(window) == FALSE) gtk_widget_destroy(window);
  if (destroyed_hook_) {
    try {
      destroyed_hook_();
    } catch (...) {
      // The hook's failure cannot undo the closing; the loop still ends below.
    }
  }
  // Closing the window ends the main loop, and with it run.
  if (main_loop_) g_main_loop_quit(main_loop_);
}

// Destroying the window quits the loop through destroy_window; the quit below covers the case with
// no window open.
void Runtime::exit(int code) {
  exit_code_ = code;
  if (window_) gtk_widget_destroy(window_);
  if (main_loop_) g_main_loop_quit(main_loop_);
}

std::expected<void, std::string> Runtime::open_in_browser(const std::string& url) {
  // An open_external hook in the options replaces xdg-open and is taken to succeed.
  if (options_.open_external) {
    options_.open_external(url);
    return {};
  }
  // argv, no shell; without DO_NOT_REAP_CHILD GLib reaps the child itself.
  const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, nullptr, &error)) {
    return {};
  }
  // GLib's own text: the errno of a failed start (a fork refused, say) is only in it.
  std::string text = std::string(BROWSER_NOT_STARTED) + ": " + error->message;
  g_error_free(error);
  return std::unexpected(std::move(text));
}

bool Runtime::run_events(const std::string& script, std::function<void()> ran) {
  // Returns false only without a view. Otherwise the result and any error are discarded, and ran
  // is called once from the completion either way.
  if (!view_) return false;  // no page to receive them
  using Ran = std::function<void()>;
  // WebKit answers every call, with an error when the page went away meanwhile.
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the heap copy of ran made below.
        std::unique_ptr<Ran> finish(static_cast<Ran*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        (*finish)();
      },
      new Ran(std::move(ran)));
  return true;
}

}  // namespace detail

// ---- WebviewApp ----------------------------------------------------------------------

std::expected<std::unique_ptr<WebviewApp>, std::string> WebviewApp::start() {
  // Fails when GTK cannot open a display; nothing else has been set up then.
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("kan inte öppna fönster: ingen grafisk skärm hittades"));
  // GTK set the locale from the environment; numbers are always written with a point.
  std::setlocale(LC_NUMERIC, "C");
  return std::unique_ptr<WebviewApp>(new WebviewApp(std::make_unique<detail::Runtime>()));
}

WebviewApp::WebviewApp(std::unique_ptr<detail::Runtime> runtime) : runtime_(std::move(runtime)) {}
WebviewApp::~WebviewApp() = default;

void WebviewApp::dispatch(std::function<void()> work) { runtime_->loop_->post(std::move(work)); }

// Each call makes a new Handle, and all of them share the one Loop, so their events pass through
// the same queue in order.
std::shared_ptr<AppHandle> WebviewApp::handle() const {
  return std::make_shared<detail::Handle>(runtime_->loop_);
}

std::expected<int, std::string> WebviewApp::run(
    std::function<std::expected<void, std::string>()> on_ready) {
  return runtime_->run(std::move(on_ready));
}

std::expected<void, std::string> WebviewApp::open_window(WindowOptions options) {
  return runtime_->open_window(std::move(options));
}

bool WebviewApp::has_window() const { return runtime_->window_ != nullptr; }

void WebviewApp::on_window_destroyed(std::function<void()> hook) {
  runtime_->destroyed_hook_ = std::move(hook);
}

void WebviewApp::set_command_handler(CommandHandler handler) {
  runtime_->command_handler_ = std::move(handler);
}

// ---- Test seam -----------------------------------------------------------------------

namespace {

gboolean keep_waking(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

// Turns the main context by hand until done holds or timeout passes. done is checked before the
// first turn, so a condition already true returns at once.
bool WebviewApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // This timer never stops, so each blocking iteration returns within about 10 ms and the deadline
  // is checked even when nothing else happens. A 100 ms timeout, for example, is checked about ten
  // times.
  const guint waker = g_timeout_add(10, keep_waking, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(waker);
  return held;
}

bool WebviewApp::page_loaded() const { return runtime_->view_ && runtime_->loaded_; }

std::string WebviewApp::current_url() const {
  if (!runtime_->view_) return {};
  const char* uri = webkit_web_view_get_uri(runtime_->view_);
  return uri ? uri : "";
}

void WebviewApp::call_script(std::string body,
                             std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  // Without a view, done runs at once on the caller's stack, before call_script returns.
  if (!runtime_->view_) {
    done(std::unexpected(std::string("inget fönster")));
    return;
  }
  auto* call = new Done(std::move(done));
  webkit_web_view_call_async_javascript_function(
      runtime_->view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "okänt fel";
          if (error) g_error_free(error);
          (*finish)(std::unexpected(std::move(text)));
          return;
        }
        // The value comes back as compact JSON text; a null from jsc_value_to_json is reported as
        // the text null.
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*finish)(std::move(text));
      },
      call);
}

void WebviewApp::save_snapshot(std::filesystem::path png,
                               std::function<void(std::expected<void, std::string>)> done) {
  using Done = std::function<void(std::expected<void, std::string>)>;
  if (!runtime_->view_) {
    done(std::unexpected(std::string("inget fönster")));
    return;
  }
  struct Call {
    std::string path;
    Done done;
  };
  // The path is copied as text into the call, which the completion takes back and frees after done
  // has run.
  auto* call = new Call{png.string(), std::move(done)};
  webkit_web_view_get_snapshot(
      runtime_->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> finish(static_cast<Call*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string text = error ? error->message : "okänt fel";
          if (error) g_error_free(error);
          finish->done(std::unexpected(std::move(text)));
          return;
        }
        // Only the visible region was captured. If writing the PNG fails, cairo's status text
        // becomes the error.
        const cairo_status_t status = cairo_surface_write_to_png(surface, finish->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          finish->done(std::unexpected(std::string(cairo_status_to_string(status))));
          return;
        }
        finish->done({});
      },
      call);
}

void WebviewApp::close_window() {
  // Destruction runs destroy_window through the destroy signal, which ends run's main loop.
  if (runtime_->window_) gtk_widget_destroy(runtime_->window_);
}

std::vector<DialogInfo> WebviewApp::open_dialogs() const {
  std::vector<DialogInfo> out;
  // Listed in dialogs_ order, oldest first, the same order in which answer_dialog takes them.
  for (const auto& dialog : runtime_->dialogs_) out.push_back(runtime_->describe(*dialog));
  return out;
}

bool WebviewApp::answer_dialog(DialogAnswer answer, std::string path) {
  return runtime_->answer_oldest_dialog(answer, path);
}

void WebviewApp::on_navigation_refused(std::function<void(const std::string&)> observer) {
  runtime_->refused_observer_ = std::move(observer);
}

}  // namespace tavro::platform::webview
