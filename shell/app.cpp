#include "shell/app.hpp"

#include <cstdio>
#include <memory>

#include "core/watch/watching.hpp"
#include "platform/process/end_signals.hpp"
#include "platform/updater/updater.hpp"
#include "platform/webview/webview.hpp"
#include "shell/commands/later_commands.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/commands/window_handler.hpp"
#include "shell/opener.hpp"
#include "shell/setup.hpp"

namespace tavro::shell {

namespace webview = platform::webview;

namespace {

webview::WindowOptions main_window(const std::shared_ptr<Service>& service) {
  webview::WindowOptions options;
  options.title = "Tavro";
  options.width = 1200;
  options.height = 780;
  options.min_width = 900;
  options.min_height = 560;
  options.storage_dir = service->db_path.parent_path() / "webview";
  return options;
}

// The command line as the update commands read it: the program's name first.
std::vector<std::string> update_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> line{"tavro"};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

}  // namespace

std::expected<std::shared_ptr<Service>, std::string> set_up_application(
    webview::WebviewApp& app, Router& router, const std::vector<std::string>& args) {
  SetupInputs inputs;
  inputs.args = args;
  auto service = build_service(inputs);
  if (!service) return std::unexpected(std::move(service).error());
  finish_begun_clear_in_background(*service);
  restart_watch(app.handle(), *service);
  router.set_service(*service);
  if (auto opened = app.open_window(main_window(*service)); !opened) {
    return std::unexpected(std::move(opened).error());
  }
  return service;
}

int run_desktop_app(const std::vector<std::string>& args) {
  auto started = webview::WebviewApp::start();
  // One copy per data folder, said before anything is built: in a message box where
  // there is a display, on standard error where there is none. (Set-up takes the lock.)
  SetupInputs inputs;
  inputs.args = args;
  if (auto running = running_copy_text(inputs)) {
    if (started) {
      (*started)->show_message("Tavro", *running);
    } else {
      std::fprintf(stderr, "%s\n", running->c_str());
    }
    return 1;
  }
  if (!started) {
    std::fprintf(stderr, "fel vid start av Tavro: %s\n", started.error().c_str());
    return 1;
  }
  webview::WebviewApp& app = **started;

  auto router = std::make_shared<Router>(app.handle(), program_seams(open_with_desktop));
  register_page_commands(*router);
  add_update_commands(*router, update_command_line(args),
                      program_update_facility(platform::updater::built_in_update_config()));
  app.set_command_handler(window_command_handler(router));

  // Set only once set-up has made it; shut-down without it does nothing.
  std::shared_ptr<Service> service;
  app.on_window_destroyed([&service] { shut_down(service); });
  // A logout, Ctrl+C or a closed terminal ends the program as closing the window does:
  // the window goes, its hook stops watching and the servers, and the loop ends.
  if (auto ending = platform::on_end_signal([handle = app.handle()](int) {
        handle->request_exit(0);
      });
      !ending) {
    std::fprintf(stderr, "signalerna för avslut kan inte tas emot: %s\n", ending.error().c_str());
  }

  auto ended = app.run([&]() -> std::expected<void, std::string> {
    auto built = set_up_application(app, *router, args);
    if (!built) return std::unexpected(std::move(built).error());
    service = std::move(*built);
    return {};
  });
  if (!ended) {
    std::fprintf(stderr, "%s\n", ended.error().c_str());
    return 1;
  }
  return *ended;
}

}  // namespace tavro::shell
