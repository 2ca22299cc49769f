// The desktop's light or dark preference reaches the page: a stand-in for the desktop's
// settings portal on a private session bus answers the colour scheme and announces its
// changes, and the page's `prefers-color-scheme` follows.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/webview/detail/desktop_scheme.hpp"
#include "platform/webview/webview.hpp"

namespace tavro::platform::webview {

AssetTable test_page();  // generated from tests/platform/webview/page

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto WAIT = 30s;
constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* INTERFACE = "org.freedesktop.portal.Settings";
constexpr const char* XML =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// The settings portal as a desktop runs it, holding one colour scheme. Its bus becomes
// this process's session bus.
class FakePortal {
 public:
  explicit FakePortal(std::uint32_t scheme) : scheme_(scheme) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Bringing the bus up unsets DISPLAY, which the window needs.
    const std::string display = g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "";
    g_test_dbus_up(bus_);
    if (!display.empty()) g_setenv("DISPLAY", display.c_str(), TRUE);
    connection_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(XML, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, OBJECT_PATH, node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakePortal*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }

  ~FakePortal() {
    g_bus_unown_name(owner_);
    g_object_unref(connection_);
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
  }

  bool owned() const { return owned_; }

  void change(std::uint32_t scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(connection_, nullptr, OBJECT_PATH, INTERFACE, "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    // Read wraps the value in one variant more than the setting's own, as the portal does.
    GVariant* value =
        g_variant_new_variant(g_variant_new_uint32(static_cast<FakePortal*>(self)->scheme_));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  GTestDBus* bus_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint owner_ = 0;
  bool owned_ = false;
  std::uint32_t scheme_;
};

TEST(DesktopScheme, PortalValuesMapToADarkPreference) {
  EXPECT_EQ(detail::prefers_dark(0), std::nullopt);
  EXPECT_EQ(detail::prefers_dark(1), true);
  EXPECT_EQ(detail::prefers_dark(2), false);
  EXPECT_EQ(detail::prefers_dark(7), std::nullopt);
}

TEST(DesktopScheme, ThePageFollowsTheDesktopsColourScheme) {
  FakePortal portal(1);
  // A timer keeps each iteration short, so a name that never comes fails the test.
  const guint waker = g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  for (int i = 0; i < 3000 && !portal.owned(); ++i) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(waker);
  ASSERT_TRUE(portal.owned());

  auto started = WebviewApp::start();
  ASSERT_TRUE(started) << started.error();
  auto& app = *started;
  WindowOptions options;
  options.title = "Tavro";
  options.assets = test_page();
  ASSERT_TRUE(app->open_window(std::move(options)));
  ASSERT_TRUE(app->run_until([&] { return app->page_loaded(); }, WAIT));

  auto dark = [&] {
    auto slot = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    app->call_script("return matchMedia('(prefers-color-scheme: dark)').matches;",
                     [slot](auto result) { *slot = std::move(result); });
    if (!app->run_until([&] { return slot->has_value(); }, WAIT) || !**slot) return json();
    return json::parse(***slot);
  };
  struct Step {
    const char* name;
    std::uint32_t scheme;  // announced before the step; 1 is the value at start
    bool dark;
  };
  const Step steps[] = {
      {"dark at start", 1, true},
      {"switched to light", 2, false},
      {"switched to dark", 1, true},
      {"no preference: GTK's own, light", 0, false},
  };
  bool first = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!first) portal.change(step.scheme);
    first = false;
    EXPECT_TRUE(app->run_until([&] { return dark() == json(step.dark); }, 10s));
  }
}

}  // namespace
}  // namespace tavro::platform::webview
