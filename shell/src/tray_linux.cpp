#include "shell/src/tray_linux.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <vector>

#include "shell/src/app_info.h"
#include "shell/src/resources_linux.h"

namespace vd::shell {

namespace {

constexpr int kTrayIconSize = 256;
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// A watcher answers a property read at once; only a hung one takes this long.
constexpr int kWatcherAnswerMs = 10000;

// The folder of the tray icon's file: a tray host loads the icon by name
// from it, in its own process.
std::string write_icon_file() {
  GBytes* png = icon_png(kTrayIconSize);
  if (!png) return "";
  char* dir = g_build_filename(g_get_user_runtime_dir(), kAppId, "icons", nullptr);
  std::string folder = dir;
  g_free(dir);
  char* file = g_build_filename(folder.c_str(), (std::string(kPackageName) + ".png").c_str(),
                                nullptr);
  gsize n = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(png, &n));
  bool ok = g_mkdir_with_parents(folder.c_str(), 0700) == 0 &&
            g_file_set_contents(file, bytes, static_cast<gssize>(n), nullptr);
  g_free(file);
  g_bytes_unref(png);
  return ok ? folder : "";
}

class MenuEntry : public ToggleEntry {
 public:
  explicit MenuEntry(GtkWidget* item) : item_(item) {}
  void set_text(const std::string& text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
  }

 private:
  GtkWidget* item_;
};

class Indicator : public TrayIcon {
 public:
  explicit Indicator(AppIndicator* ind) : ind_(ind) {}
  // Tray hosts show the item's title where others show a tooltip.
  void set_tooltip(const std::string& text) override {
    app_indicator_set_title(ind_, text.c_str());
  }

 private:
  AppIndicator* ind_;
};

struct Entry {
  const char* id;
  std::string text;
};

}  // namespace

struct Tray::Impl {
  Tray::MenuHandler on_menu;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<GtkWidget*, std::string>> items;
  std::unique_ptr<MenuEntry> toggle;
  std::unique_ptr<Indicator> icon;

  static void on_activate(GtkMenuItem* item, Impl* self) {
    for (const auto& [widget, id] : self->items) {
      if (widget == GTK_WIDGET(item)) self->on_menu(id);
    }
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

bool Tray::shown() {
  // The indicator knows whether a watcher took the item, not whether any
  // host shows what the watcher holds: a watcher may run without a panel.
  gboolean connected = FALSE;
  g_object_get(impl_->indicator, "connected", &connected, nullptr);
  if (!connected) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherAnswerMs, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;  // the watcher went away meanwhile
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return host;
}

std::unique_ptr<Tray> Tray::create(AppState& state, MenuHandler on_menu) {
  auto impl = std::make_unique<Impl>();
  impl->on_menu = std::move(on_menu);

  const std::string product = kProductName;
  const std::vector<Entry> entries = {
      {"open", product + " öffnen"},
      {"drasso", "Drasso einschalten"},
      {"test", "Tempo-Test"},
      {"web", kWebsiteHost},
      {"quit", product + " beenden"},
  };
  impl->menu = gtk_menu_new();
  if (!impl->menu) return nullptr;
  GtkWidget* toggle = nullptr;
  GtkWidget* open = nullptr;
  for (const Entry& e : entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
    if (!item) return nullptr;
    if (std::string(e.id) == "web") {
      gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    impl->items.emplace_back(item, e.id);
    if (std::string(e.id) == "drasso") toggle = item;
    if (std::string(e.id) == "open") open = item;
  }
  gtk_widget_show_all(impl->menu);
  for (const auto& item : impl->items) {
    g_signal_connect(item.first, "activate", G_CALLBACK(Impl::on_activate), impl.get());
  }

  impl->indicator = app_indicator_new(kPackageName, kPackageName,
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return nullptr;
  std::string icon_dir = write_icon_file();
  if (!icon_dir.empty()) app_indicator_set_icon_theme_path(impl->indicator, icon_dir.c_str());
  app_indicator_set_title(impl->indicator,
                          (product + " · ein Programm von " + kMaker).c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // Hosts open the menu on a click; a middle click opens the window.
  app_indicator_set_secondary_activate_target(impl->indicator, open);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);

  impl->toggle = std::make_unique<MenuEntry>(toggle);
  impl->icon = std::make_unique<Indicator>(impl->indicator);
  {
    std::lock_guard<std::mutex> lock(state.tray.mu);
    state.tray.value = impl->icon.get();
  }
  {
    std::lock_guard<std::mutex> lock(state.drasso_item.mu);
    state.drasso_item.value = impl->toggle.get();
  }
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace vd::shell
