/*
 * Keeps GTK's dark-theme preference in step with the "color-scheme" value of the desktop settings
 * portal. The constructor records GTK's own setting and, only when a session bus already exists,
 * asks for the bus asynchronously. on_bus then subscribes to SettingChanged and issues one Read,
 * and both kinds of answer pass through State::apply. Each callback owns its own heap-allocated
 * weak pointer to the shared State, so an answer that arrives after the DesktopScheme is gone
 * locks nothing and is dropped.
 */
#include "platform/webview/detail/desktop_scheme.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tavro::platform::webview::detail {
namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* INTERFACE = "org.freedesktop.portal.Settings";
constexpr std::string_view NAMESPACE = "org.freedesktop.appearance";
constexpr std::string_view SCHEME_KEY = "color-scheme";

using Weak = std::weak_ptr<DesktopScheme::State>;

// Destroy notifier for the subscription's weak pointer; GLib calls it once the signal is
// unsubscribed.
void delete_weak(gpointer data) { delete static_cast<Weak*>(data); }

// Only a session bus that is already there: asking GLib for one where none runs would
// start a bus daemon of its own.
bool session_bus_known() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // With an error_code, exists reports a failure as false instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

// Example: 1 gives true, 2 gives false, and 0 or 7 give no value, which apply turns into GTK's
// remembered default.
std::optional<bool> prefers_dark(std::uint32_t color_scheme) {
  if (color_scheme == 1) return true;
  if (color_scheme == 2) return false;
  return std::nullopt;
}

struct DesktopScheme::State {
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  gboolean gtk_default = FALSE;  // GTK's own preference, kept for "no preference"

  // Cancelling first makes a pending bus lookup or Read finish with an error, so on_bus and
  // on_read return early; unsubscribing frees the subscription's weak pointer.
  ~State() {
    g_cancellable_cancel(cancellable);
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) g_object_unref(bus);
    g_object_unref(cancellable);
  }

  // `value` is the setting, wrapped in as many variants as the portal's version adds.
  void apply(GVariant* value) const {
    // Takes its own reference so that each step can unref the outer layer; a variant holding a
    // variant holding uint32 1 unwraps twice. A value of any other type leaves the GTK setting
    // untouched.
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
      GVariant* next = g_variant_get_variant(inner);
      g_variant_unref(inner);
      inner = next;
    }
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
      const auto dark = prefers_dark(g_variant_get_uint32(inner));
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   dark ? gboolean(*dark) : gtk_default, nullptr);
    }
    g_variant_unref(inner);
  }
};

namespace {

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  // Owning the weak pointer here deletes it on every return path, including a failed or cancelled
  // call.
  const std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;  // no portal, or the watch was stopped
  if (const auto state = weak->lock()) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    state->apply(value);
    g_variant_unref(value);
  }
  g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
  const auto state = static_cast<Weak*>(data)->lock();
  if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  // The subscription already matches the namespace as the first argument; the key check skips the
  // namespace's other settings.
  if (space == NAMESPACE && key == SCHEME_KEY) state->apply(value);
  g_variant_unref(value);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  const auto state = weak->lock();
  if (!state) {
    g_object_unref(bus);
    return;
  }
  state->bus = bus;
  const std::string space(NAMESPACE);
  state->subscription = g_dbus_connection_signal_subscribe(
      bus, PORTAL, INTERFACE, "SettingChanged", OBJECT_PATH, space.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      on_changed, new Weak(state), delete_weak);
  const std::string key(SCHEME_KEY);
  // The Read gives the value at start; later values come only through SettingChanged. The call
  // gives up after 5000 ms and is cancelled together with the State.
  g_dbus_connection_call(bus, PORTAL, OBJECT_PATH, INTERFACE, "Read",
                         g_variant_new("(ss)", space.c_str(), key.c_str()), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, state->cancellable, on_read,
                         new Weak(state));
}

}  // namespace

DesktopScheme::DesktopScheme() : state_(std::make_shared<State>()) {
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               &state_->gtk_default, nullptr);
  // Without a known bus, no callback is registered and GTK keeps its own preference.
  if (!session_bus_known()) return;
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, on_bus, new Weak(state_));
}

DesktopScheme::~DesktopScheme() = default;

}  // namespace tavro::platform::webview::detail
