// One start-up, timed by bench/startup_bench.py from the process's start to the line
// this prints: "ready RSS_KIB" once the window shows its page.
//
//   startup_probe tavro DATA_DIR   the program's own set-up (the Service, watching, the
//                                  router, the window with the embedded page) until the
//                                  page's shell is drawn
//   startup_probe minimal          a bare GTK window with one WebKitGTK view showing a
//                                  trivial page, until it has loaded
//
// RSS_KIB is this process's resident memory plus that of its children (WebKit's web and
// network processes), from /proc.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/app.hpp"
#include "shell/commands/later_commands.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/commands/window_handler.hpp"
#include "shell/setup.hpp"

namespace {

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// This process and its descendants.
long tree_rss_kib(pid_t pid) {
  long total = rss_kib(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = 0;
  while (children >> child) total += tree_rss_kib(child);
  return total;
}

void report_ready() {
  std::printf("ready %ld\n", tree_rss_kib(::getpid()));
  std::fflush(stdout);
}

int minimal() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 780);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       report_ready();
                       gtk_main_quit();
                     }
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>Hej</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int program(const std::string& data_dir) {
  namespace webview = tavro::platform::webview;
  auto started = webview::WebviewApp::start();
  if (!started) return 1;
  webview::WebviewApp& app = **started;
  auto router =
      std::make_shared<tavro::shell::Router>(app.handle(), tavro::shell::program_seams({}));
  tavro::shell::register_page_commands(*router);
  app.set_command_handler(tavro::shell::window_command_handler(router));
  // The main loop is iterated by hand (the window layer's run_until) so the probe can
  // look for its ready mark: the page has loaded and drawn its shell.
  auto service = tavro::shell::set_up_application(app, *router, {"--data-dir", data_dir});
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().c_str());
    return 1;
  }
  using namespace std::chrono_literals;
  if (!app.run_until([&] { return app.page_loaded(); }, 60s)) return 1;
  bool drawn = false;
  for (int attempt = 0; attempt < 6000 && !drawn; ++attempt) {
    bool answered = false;
    app.call_script("return document.querySelector('.app-shell') !== null;",
                    [&](std::expected<std::string, std::string> result) {
                      drawn = result && *result == "true";
                      answered = true;
                    });
    if (!app.run_until([&] { return answered; }, 10s)) return 1;
  }
  if (!drawn) return 1;
  report_ready();
  tavro::shell::shut_down(*service);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "minimal") return minimal();
  if (mode != "tavro" || argc < 3) {
    std::fputs("startup_probe tavro DATA_DIR | startup_probe minimal\n", stderr);
    return 2;
  }
  return program(argv[2]);
}
