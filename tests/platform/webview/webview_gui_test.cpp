// Drives a real window under Xvfb: the page's assets and policy, the bridge, events,
// navigation lock-down, page storage and the dialogs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/webview/webview.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::platform::webview {

AssetTable test_page();  // generated from tests/platform/webview/page

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;

constexpr auto WAIT = 30s;

class WebviewGui : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = WebviewApp::start();
    ASSERT_TRUE(started) << started.error();
    app_ = std::move(*started);
    app_->on_navigation_refused([this](const std::string& url) { refused_.push_back(url); });
  }

  WindowOptions options() {
    WindowOptions options;
    options.title = "Tavro";
    options.assets = test_page();
    options.open_external = [this](const std::string& url) { opened_.push_back(url); };
    return options;
  }

  // Opens the window; with the test page, also waits until its module script has run.
  void open(WindowOptions options, bool test_page = true) {
    auto opened = app_->open_window(std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(app_->run_until([&] { return app_->page_loaded(); }, WAIT));
    if (!test_page) return;
    // WebKit may report the load finished before a module script of a custom scheme has
    // run; the tests need the page's side of the bridge in place.
    ASSERT_TRUE(app_->run_until([&] { return script("return window.moduleRan === true;") == true; },
                                WAIT));
  }

  // Starts `body` as an async function in the page; the slot fills when it settles.
  using Slot = std::shared_ptr<std::optional<std::expected<std::string, std::string>>>;
  Slot start_script(std::string body) {
    auto slot = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    app_->call_script(std::move(body), [slot](auto result) { *slot = std::move(result); });
    return slot;
  }

  json await_slot(const Slot& slot) {
    EXPECT_TRUE(app_->run_until([&] { return slot->has_value(); }, WAIT));
    if (!slot->has_value()) return "timeout";
    if (!**slot) return json{{"script error", (**slot).error()}};
    return json::parse(***slot);
  }

  json script(std::string body) { return await_slot(start_script(std::move(body))); }

  std::unique_ptr<WebviewApp> app_;
  std::vector<std::string> refused_;
  std::vector<std::string> opened_;
};

TEST_F(WebviewGui, PolicyRunsModulesBlocksInlineScriptAndConnections) {
  open(options());
  EXPECT_EQ(app_->current_url(), "tavro://app/index.html");
  // The policy allows no connections, so the page cannot even fetch its own files: the
  // headers themselves are checked in assets_test; here the policy must be in force.
  const json served = script(R"(
    try { await fetch("/index.html"); return {fetched: true}; }
    catch (e) { return {fetched: false}; })");
  EXPECT_EQ(served["fetched"], false);
  EXPECT_NE(CONTENT_SECURITY_POLICY.find("connect-src 'none'"), std::string_view::npos);

  const json ran = script(R"(
    return {module: window.moduleRan === true, inline: window.inlineRan === true,
            styled: getComputedStyle(document.getElementById("styled")).color};)");
  EXPECT_EQ(ran["module"], true);
  EXPECT_EQ(ran["inline"], false);
  EXPECT_EQ(ran["styled"], "rgb(0, 128, 0)");
}

TEST_F(WebviewGui, InvokeResolvesWithTheCommandsJsonOrRejectsWithItsText) {
  std::vector<std::thread> workers;
  app_->set_command_handler([&](const Command& command, Reply reply) {
    if (command.name == "echo") {
      reply.ok(command.args_json);
    } else if (command.name == "fail") {
      reply.err("en likadan operation pågår redan");
    } else if (command.name == "later") {
      workers.emplace_back([reply = std::move(reply)]() mutable {
        std::this_thread::sleep_for(20ms);
        reply.ok(R"({"från":"tråd"})");
      });
    } else if (command.name == "broken") {
      reply.ok("{not json");
    } else if (command.name == "throws") {
      throw std::runtime_error("boom");
    }  // "dropped": the reply goes out of scope unanswered
  });
  open(options());

  struct Case {
    const char* name;
    const char* body;
    json expected;
  };
  const Case cases[] = {
      {"echo", R"(return await invoke("echo", {text: "å \"citat\"", n: [1, 2]});)",
       json{{"n", {1, 2}}, {"text", "å \"citat\""}}},
      {"fail rejects with plain text",
       R"(try { await invoke("fail", {}); return "resolved"; } catch (e) { return e; })",
       "en likadan operation pågår redan"},
      {"reply from another thread", R"(return await invoke("later", {});)", json{{"från", "tråd"}}},
      {"invalid reply json", R"(return await bridge({kind: "invoke", cmd: "broken"});)",
       json{{"err", "kommandot gav ett ogiltigt svar"}}},
      {"handler throws", R"(return await bridge({kind: "invoke", cmd: "throws"});)",
       json{{"err", "kommandot svarade inte"}}},
      {"reply dropped unanswered", R"(return await bridge({kind: "invoke", cmd: "dropped"});)",
       json{{"err", "kommandot svarade inte"}}},
      {"unknown kind", R"(return await bridge({kind: "eval", code: "1"});)",
       json{{"err", "okänd sorts meddelande: eval"}}},
      // A message that cannot be written as JSON is refused, and spoils no answer
      // that is still on its way.
      {"cyclic message beside a good one",
       R"(const m = {kind: "invoke", cmd: "echo"}; m.self = m;
          return await Promise.all([bridge({kind: "invoke", cmd: "echo", args: {n: 1}}),
                                    bridge(m)]);)",
       json::array({json{{"ok", {{"n", 1}}}}, json{{"err", "ogiltigt meddelande från sidan"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(script(c.body), c.expected);
  }
  for (auto& worker : workers) worker.join();
}

TEST_F(WebviewGui, EventsFromThreeThreadsArriveInTheOrderTheyWereEmitted) {
  open(options());
  auto handle = app_->handle();
  std::mutex order_mutex;
  std::vector<json> sent;
  auto emit = [&](const std::string& name, const json& payload) {
    // Held across the emit, so `sent` records the order in which events entered.
    std::lock_guard lock(order_mutex);
    ASSERT_TRUE(handle->emit(name, payload.dump()));
    sent.push_back(json::array({name, payload}));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i)
        emit("tavro-event",
             {{"type", "token"}, {"text", std::to_string(t) + ":" + std::to_string(i)}});
    });
  }
  for (auto& thread : threads) thread.join();
  emit("tavro-answer", {{"Ok", {{"text", "svar med \"citat\", \\ och å\n"}}}});

  const bool all_arrived = app_->run_until(
      [&] { return script("return window.received.length;") == json(sent.size()); }, WAIT);
  ASSERT_TRUE(all_arrived) << "received " << script("return window.received.length;").dump()
                           << " of " << sent.size();
  EXPECT_EQ(script("return window.received;"), json(sent));
}

TEST_F(WebviewGui, AFloodOfEventsReachesThePageInAFewScriptsAllInOrder) {
  open(options());
  // Each script of events costs the page 2 ms after it, as a redraw does.
  ASSERT_EQ(script("window.redrawCost = 2; return true;"), true);
  auto handle = app_->handle();
  constexpr int EVENTS = 3000;
  std::thread streamer([&] {
    for (int i = 0; i < EVENTS; ++i)
      ASSERT_TRUE(handle->emit("tavro-event",
                               json{{"type", "token"}, {"text", std::to_string(i)}}.dump()));
  });
  streamer.join();
  ASSERT_TRUE(app_->run_until(
      [&] { return script("return window.received.length;") == json(EVENTS); }, WAIT));
  const json received = script("return window.received.map((e) => e[1].text);");
  for (int i = 0; i < EVENTS; ++i) ASSERT_EQ(received[i], std::to_string(i));
  // One script per event would make the page redraw 3000 times and fall seconds behind;
  // paced, the events emitted within a frame share one script.
  EXPECT_LT(script("return window.deliveries;").get<int>(), EVENTS / 20);
}

TEST_F(WebviewGui, APageThatHangsHoldsRepliesAndWorkBackOnlyBriefly) {
  app_->set_command_handler([](const Command&, Reply reply) { reply.ok("7"); });
  open(options());
  auto handle = app_->handle();
  // The page is busy for 4 s with each script of events.
  ASSERT_EQ(script("window.redrawCost = 4000; return true;"), true);
  ASSERT_TRUE(handle->emit("tavro-event", R"({"type":"watch"})"));
  app_->run_until([] { return false; }, 200ms);
  // Queued behind a second event: work for the GTK thread.
  ASSERT_TRUE(handle->emit("tavro-event", R"({"type":"watch"})"));
  bool ran = false;
  app_->dispatch([&] { ran = true; });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->run_until([&] { return ran; }, WAIT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the work waited for the hung page";
  ASSERT_TRUE(app_->run_until(
      [&] { return script("return window.received.length;") == json(2); }, WAIT));
}

TEST_F(WebviewGui, DispatchedWorkRunsOnTheGtkThreadInOrder) {
  const auto gtk_thread = std::this_thread::get_id();
  std::vector<int> ran;
  bool all_on_gtk_thread = true;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      app_->dispatch([&, i] {
        all_on_gtk_thread = all_on_gtk_thread && std::this_thread::get_id() == gtk_thread;
        ran.push_back(i);
      });
    }
  });
  other.join();
  ASSERT_TRUE(app_->run_until([&] { return ran.size() == 100; }, WAIT));
  EXPECT_TRUE(all_on_gtk_thread);
  EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
}

TEST_F(WebviewGui, EventNamesOutsideTheAllowedCharactersAreRefused) {
  open(options());
  const auto emitted = app_->handle()->emit("tavro event", "null");
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error().message, "ogiltigt händelsenamn: tavro event");
}

TEST_F(WebviewGui, RepliesAndEventsAfterTheWindowIsGoneAreDropped) {
  std::optional<Reply> kept;
  app_->set_command_handler([&](const Command&, Reply reply) { kept.emplace(std::move(reply)); });
  int destroyed = 0;
  app_->on_window_destroyed([&] { ++destroyed; });
  open(options());
  auto pending = start_script(R"(return await invoke("slow", {});)");
  ASSERT_TRUE(app_->run_until([&] { return kept.has_value(); }, WAIT));

  app_->close_window();
  EXPECT_FALSE(app_->has_window());
  EXPECT_EQ(destroyed, 1);

  auto handle = app_->handle();
  std::thread late([&] {
    kept->ok("42");
    EXPECT_TRUE(handle->emit("tavro-event", R"({"type":"watch"})"));
  });
  late.join();
  app_->run_until([] { return false; }, 300ms);
  EXPECT_FALSE(pending->has_value() && **pending);

  // The same application can show a fresh window afterwards.
  open(options());
  EXPECT_EQ(script("return window.received.length;"), 0);
}

TEST_F(WebviewGui, NavigationLeavesOnlyThroughTheDesktopsBrowser) {
  app_->set_command_handler([](const Command&, Reply reply) { reply.ok("null"); });
  open(options());

  script(R"(document.getElementById("outside").click(); return null;)");
  ASSERT_TRUE(app_->run_until([&] { return !opened_.empty(); }, WAIT));
  script(R"(document.getElementById("blank").click(); return null;)");
  ASSERT_TRUE(app_->run_until([&] { return opened_.size() == 2; }, WAIT));
  EXPECT_THAT(opened_, ElementsAre("https://example.org/licens", "https://example.org/ny"));

  // WebKit itself stops a file: link from a page that is not a file; no policy call.
  script(R"(document.getElementById("file").click(); return null;)");
  script(R"(document.getElementById("mail").click(); return null;)");
  script(R"(location.href = "https://example.org/direkt"; return null;)");
  script(R"(window.open("https://example.org/fönster"); return null;)");  // popup blocker
  script(R"(location.href = "tavro://annan/index.html"; return null;)");
  ASSERT_TRUE(app_->run_until([&] { return refused_.size() >= 3; }, WAIT))
      << ::testing::PrintToString(refused_);
  EXPECT_THAT(refused_, ElementsAre("mailto:anna@example.org", "https://example.org/direkt",
                                    "tavro://annan/index.html"));

  EXPECT_EQ(script(R"(return await bridge({kind: "open_url", url: "https://example.org/ok"});)"),
            json({{"ok", nullptr}}));
  EXPECT_EQ(script(R"(return await bridge({kind: "open_url", url: "file:///etc/passwd"});)"),
            json({{"err", "bara http- och https-adresser kan öppnas"}}));
  EXPECT_THAT(opened_, ElementsAre("https://example.org/licens", "https://example.org/ny",
                                   "https://example.org/ok"));

  // Still the app's page, and the bridge still answers.
  EXPECT_EQ(app_->current_url(), "tavro://app/index.html");
  EXPECT_EQ(script("return window.moduleRan;"), true);
}

// The status view's copy: the page awaits the report's text from the core, then hands
// it to copy_text, which puts it on the desktop's clipboard however long ago the click
// was; the page's own navigator.clipboard may be refused by then.
TEST_F(WebviewGui, CopyTextPutsTheTextOnTheClipboard) {
  const std::string report = "Tavro 0.3.0\nStatus: Allt fungerar.\nDokument: 1 234 (å ä ö)\n";
  app_->set_command_handler([&](const Command& command, Reply reply) {
    if (command.name == "status_text") reply.ok(json(report).dump());
  });
  open(options());
  EXPECT_EQ(script(R"(const text = await invoke("status_text", {});
                      await new Promise((r) => setTimeout(r, 100));
                      return await bridge({kind: "copy_text", text});)"),
            json({{"ok", nullptr}}));
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(text == nullptr ? std::string("(tomt)") : std::string(text), report);
  g_free(text);
  EXPECT_EQ(script(R"(return await bridge({kind: "copy_text"});)"),
            json({{"err", "meddelandet saknar text"}}));
}

TEST_F(WebviewGui, PageStorageSurvivesASecondView) {
  testing::TempDir data;
  auto first = options();
  first.storage_dir = data.path() / "webview";
  open(first);
  script(R"(localStorage.setItem("tavro-theme", "dark");
            localStorage.setItem("tavro-sidebar-width", "312"); return null;)");
  // The page hands its writes to WebKit's storage process without waiting, and that
  // process commits them in batches; a view closed within the same instant may take the
  // writes with it. A person closes the window later than that: so does this test.
  app_->run_until([] { return false; }, 1500ms);
  app_->close_window();

  // WebKit writes local storage to disk in the background after the view goes, so a
  // busy machine may need a moment: look again with a fresh view until it is there.
  const json expected = json({"dark", "312"});
  json stored;
  for (int attempt = 0; attempt < 20 && stored != expected; ++attempt) {
    app_->run_until([] { return false; }, 500ms);
    auto second = options();
    second.storage_dir = data.path() / "webview";
    open(second);
    stored = script(R"(return [localStorage.getItem("tavro-theme"),
                               localStorage.getItem("tavro-sidebar-width")];)");
    if (stored != expected) app_->close_window();
  }
  EXPECT_EQ(stored, expected);
}

TEST_F(WebviewGui, DialogsSettleThePagesPromise) {
  open(options());
  struct Case {
    const char* name;
    const char* body;
    DialogKind kind;
    std::string title;
    std::vector<std::string> buttons;
    std::vector<FileFilter> filters;
    std::string text;
    DialogAnswer answer;
    std::string path;
    json expected;
  };
  const std::vector<FileFilter> gguf = {{"GGUF", {"*.[gG][gG][uU][fF]"}}};
  const Case cases[] = {
      {"folder chosen",
       R"(return await bridge({kind: "pick_folder"});)",
       DialogKind::Folder,
       "Välj mapp",
       {},
       {},
       "",
       DialogAnswer::Accept,
       "/hem/åsa/Mina dokument",
       json{{"ok", "/hem/åsa/Mina dokument"}}},
      {"folder cancelled",
       R"(return await bridge({kind: "pick_folder"});)",
       DialogKind::Folder,
       "Välj mapp",
       {},
       {},
       "",
       DialogAnswer::Cancel,
       "",
       json{{"ok", nullptr}}},
      {"path not text",
       R"(return await bridge({kind: "pick_folder"});)",
       DialogKind::Folder,
       "Välj mapp",
       {},
       {},
       "",
       DialogAnswer::Accept,
       "/hem/\xe5sa",
       json{{"err", "den valda sökvägen kan inte visas som text"}}},
      {"model file chosen",
       R"(return await bridge({kind: "pick_file", filters: [{name: "GGUF", extensions: ["gguf"]}]});)",
       DialogKind::File,
       "Välj fil",
       {},
       gguf,
       "",
       DialogAnswer::Accept,
       "/modeller/gemma.gguf",
       json{{"ok", "/modeller/gemma.gguf"}}},
      {"model file cancelled",
       R"(return await bridge({kind: "pick_file", filters: [{name: "GGUF", extensions: ["gguf"]}]});)",
       DialogKind::File,
       "Välj fil",
       {},
       gguf,
       "",
       DialogAnswer::Cancel,
       "",
       json{{"ok", nullptr}}},
      {"message box",
       R"(return await bridge({kind: "message", message: "Rapporten kopierades"});)",
       DialogKind::Message,
       "Tavro",
       {"OK"},
       {},
       "Rapporten kopierades",
       DialogAnswer::Accept,
       "",
       json{{"ok", nullptr}}},
      {"confirm yes",
       R"(return await bridge({kind: "confirm", message: "Rensa indexet?"});)",
       DialogKind::Confirm,
       "Tavro",
       {"Ja", "Nej"},
       {},
       "Rensa indexet?",
       DialogAnswer::Accept,
       "",
       json{{"ok", true}}},
      {"confirm no",
       R"(return await bridge({kind: "confirm", message: "Rensa minnet?"});)",
       DialogKind::Confirm,
       "Tavro",
       {"Ja", "Nej"},
       {},
       "Rensa minnet?",
       DialogAnswer::Cancel,
       "",
       json{{"ok", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = start_script(c.body);
    ASSERT_TRUE(app_->run_until([&] { return !app_->open_dialogs().empty(); }, WAIT));
    const auto dialogs = app_->open_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, c.kind);
    EXPECT_EQ(dialogs[0].title, c.title);
    EXPECT_EQ(dialogs[0].buttons, c.buttons);
    EXPECT_EQ(dialogs[0].filters, c.filters);
    EXPECT_EQ(dialogs[0].text, c.text);
    EXPECT_FALSE(slot->has_value());
    ASSERT_TRUE(app_->answer_dialog(c.answer, c.path));
    EXPECT_EQ(await_slot(slot), c.expected);
    EXPECT_TRUE(app_->open_dialogs().empty());
  }
}

TEST_F(WebviewGui, ClosingTheWindowWithADialogOpenDropsItsReply) {
  open(options());
  auto slot = start_script(R"(return await bridge({kind: "confirm", message: "Byta mapp?"});)");
  ASSERT_TRUE(app_->run_until([&] { return !app_->open_dialogs().empty(); }, WAIT));
  app_->close_window();
  app_->run_until([] { return false; }, 300ms);
  EXPECT_TRUE(app_->open_dialogs().empty());
  EXPECT_FALSE(app_->answer_dialog(DialogAnswer::Accept));
}

TEST_F(WebviewGui, RunEndsWithTheRequestedExitCodeOrTheSetUpsError) {
  int destroyed = 0;
  app_->on_window_destroyed([&] { ++destroyed; });
  std::thread exiter;
  const auto ran = app_->run([&]() -> std::expected<void, std::string> {
    auto opened = app_->open_window(options());
    if (!opened) return opened;
    exiter = std::thread([handle = app_->handle()] { handle->request_exit(3); });
    return {};
  });
  exiter.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 3);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(app_->has_window());

  const auto failed = app_->run([]() -> std::expected<void, std::string> {
    return std::unexpected(std::string("filfel: Permission denied"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "filfel: Permission denied");
}

TEST_F(WebviewGui, AnExitRequestDoesNotWaitBehindQueuedWork) {
  int destroyed = 0;
  app_->on_window_destroyed([&] { ++destroyed; });
  // Work queued for the main thread, as a page's commands and replies queue up: each
  // task takes a while, and the exit is asked for behind the first of them.
  constexpr int TASKS = 200;
  int ran = 0;
  const auto ended = app_->run([&]() -> std::expected<void, std::string> {
    auto opened = app_->open_window(options());
    if (!opened) return opened;
    for (int i = 0; i < TASKS; ++i) {
      app_->dispatch([&] {
        ++ran;
        std::this_thread::sleep_for(20ms);
      });
    }
    app_->handle()->request_exit(4);
    return {};
  });
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 4);
  EXPECT_EQ(destroyed, 1);
  // It came as soon as the main thread was free: the rest of the queue went with the
  // window, as on a close.
  EXPECT_LT(ran, TASKS / 10);
}

TEST_F(WebviewGui, ThePlaceholderOrBuiltPageIsShownAndPhotographed) {
  app_->set_command_handler([](const Command& command, Reply reply) {
    if (command.name == "product_name") reply.ok(R"("Tavro")");
  });
  WindowOptions product;
  product.title = "Tavro";
  open(product, /*test_page=*/false);
  EXPECT_EQ(script("return document.title;"), "Tavro");
  app_->run_until([] { return false; }, 500ms);  // let the page draw what the bridge said

  const std::filesystem::path png =
      std::filesystem::path(TAVRO_SCREENSHOT_DIR) / "webview-page.png";
  std::filesystem::create_directories(png.parent_path());
  std::optional<std::expected<void, std::string>> saved;
  app_->save_snapshot(png, [&](auto outcome) { saved = outcome; });
  ASSERT_TRUE(app_->run_until([&] { return saved.has_value(); }, WAIT));
  ASSERT_TRUE(*saved) << saved->error();
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

}  // namespace
}  // namespace tavro::platform::webview
