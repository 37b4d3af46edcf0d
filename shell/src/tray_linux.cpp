/*
 * Publishes the app's tray item on the session bus as a StatusNotifierItem object, with a dbusmenu
 * menu exported at its own path. Tray::create builds the menu entries, writes the icon file and
 * pixmaps, and has Impl::publish register the object, start the menu server and claim a
 * per-process bus name. Once the name is owned, on_name watches for the watcher, and each
 * appearance of a watcher starts an asynchronous registration whose reply sets registered. Host
 * method calls, dbusmenu activations and the fallback GTK popup all end in the MenuHandler. The
 * Impl is also stored in the shared AppState as tray icon and toggle entry, so its setters change
 * the live tooltip and menu label.
 */
#include "shell/src/tray_linux.h"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <vector>

#include "shell/src/app_info.h"
#include "shell/src/resources_linux.h"

namespace vd::shell {

namespace {

// kMenuPath is both where the dbusmenu server exports the menu and what the Menu property returns,
// so the two must stay the same path.
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// A watcher answers a property read at once; only a hung one takes this long.
constexpr int kWatcherAnswerMs = 10000;
// The icon file a host loads by name; the pixmaps for hosts that take those.
constexpr int kIconFileSize = 256;
// icon_pixmaps builds one pixmap per size here; a size whose pixbuf cannot be made is left out.
constexpr int kPixmapSizes[] = {16, 24, 32, 48, 64};

// publish registers only interfaces[0] of this node, so this interface must stay the first. Every
// property named here is answered by property(), and the vtable has no setter, so all of them stay
// read-only.
constexpr char kItemXml[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The folder of the tray icon's file: a tray host loads the icon by name
// from it, in its own process.
std::string write_icon_file() {
  // Without the PNG no file is written, and IconThemePath is then the empty string.
  GBytes* png = icon_png(kIconFileSize);
  if (!png) return "";
  // The folder is <user runtime dir>/<kAppId>/icons and the file is kPackageName plus ".png", the
  // same name IconName returns, so a host finds the file by that name in IconThemePath.
  char* dir = g_build_filename(g_get_user_runtime_dir(), kAppId, "icons", nullptr);
  std::string folder = dir;
  g_free(dir);
  char* file =
      g_build_filename(folder.c_str(), (std::string(kPackageName) + ".png").c_str(), nullptr);
  gsize n = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(png, &n));
  // The && skips writing when the folder cannot be made; mode 0700 lets only the owner into the
  // folder. On any failure the result is "", and the PNG bytes are released either way.
  bool ok = g_mkdir_with_parents(folder.c_str(), 0700) == 0 &&
            g_file_set_contents(file, bytes, static_cast<gssize>(n), nullptr);
  g_free(file);
  g_bytes_unref(png);
  return ok ? folder : "";
}

// The icon in the item's own pixel format: rows of 32-bit ARGB, each value
// in network byte order.
GVariant* icon_pixmaps() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    GdkPixbuf* pix = icon_pixbuf(size);
    if (!pix) continue;
    const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
    const int channels = gdk_pixbuf_get_n_channels(pix);
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const bool alpha = gdk_pixbuf_get_has_alpha(pix);
    const guint8* px = gdk_pixbuf_read_pixels(pix);
    std::vector<guint8> argb;
    argb.reserve(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // A row can be longer than w * channels bytes, so rows are stepped by stride; y is widened
        // before the multiply.
        const guint8* p = px + static_cast<ptrdiff_t>(y) * stride + x * channels;
        // Pixbuf bytes come as R, G, B(, A); they are written A, R, G, B, which makes each 32-bit
        // value big-endian ARGB. Example: bytes 10, 20, 30, 128 become 128, 10, 20, 30; a pixbuf
        // without alpha gets 255, fully opaque.
        argb.insert(argb.end(), {alpha ? p[3] : guint8{255}, p[0], p[1], p[2]});
      }
    }
    // argb is destroyed after each pass, so the byte array must hold its own copy of the data,
    // which g_variant_new_fixed_array makes.
    g_variant_builder_add(
        &list, "(ii@ay)", w, h,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(pix);
  }
  // Sinking the floating array gives Impl::pixmaps a full reference, released in ~Impl; with no
  // sizes built it is an empty array.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// A new floating empty array on each call, so g_variant_new can consume it or GDBus can take it as
// a reply.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A null id marks a separator, whose text is not used.
struct Entry {
  const char* id;  // none: a separator
  std::string text;
};

}  // namespace

// Implements ToggleEntry through set_text on the "drasso" item and TrayIcon through set_tooltip;
// create stores it in AppState under both roles.
struct Tray::Impl : ToggleEntry, TrayIcon {
  Tray::MenuHandler on_menu;
  GDBusConnection* bus = nullptr;
  // Cancelled first in ~Impl so that pending registration replies see G_IO_ERROR_CANCELLED.
  GCancellable* cancel = g_cancellable_new();
  std::string name;  // the item's own name on the bus
  guint object_id = 0, name_id = 0, watch_id = 0;
  // A generation number: each appearance or loss of a watcher bumps it, and a registration reply
  // counts only if it still matches.
  unsigned watcher_seen = 0;  // counts the watcher's appearances
  bool registered = false;    // the present watcher holds the item
  std::string tooltip;
  std::string icon_dir;
  GVariant* pixmaps = nullptr;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  DbusmenuMenuitem* toggle = nullptr;
  // Every menu entry in menu order with its id, empty for separators. The pointers are borrowed;
  // root holds the items.
  std::vector<std::pair<DbusmenuMenuitem*, std::string>> items;
  // For hosts that show no exported menu and ask the item to show its own.
  GtkWidget* popup = nullptr;

  // Cancelling comes first, then the watch and the name go, so no bus callback reaches this object
  // afterwards. The object is unregistered while bus is still held.
  ~Impl() override {
    g_cancellable_cancel(cancel);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (name_id) g_bus_unown_name(name_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (server) g_object_unref(server);
    if (root) g_object_unref(root);
    if (popup) gtk_widget_destroy(popup);
    if (pixmaps) g_variant_unref(pixmaps);
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
  }

  void set_text(const std::string& text) override {
    dbusmenu_menuitem_property_set(toggle, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
  }

  // Hosts read the tooltip again when told; the page tells it every second,
  // mostly unchanged.
  void set_tooltip(const std::string& text) override {
    // The same text sends no NewToolTip, so the once-a-second calls cost nothing when the text has
    // not changed.
    if (text == tooltip) return;
    tooltip = text;
    if (bus) {
      g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemIface, "NewToolTip", nullptr,
                                    nullptr);
    }
  }

  // Returns a new floating value for each property in kItemXml, or, for IconPixmap, a new
  // reference to the stored array. Any other name gets the empty string, which answers the
  // string-typed overlay, attention icon and movie names.
  GVariant* property(const char* prop) {
    const std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(kPackageName);
    if (p == "Title") return g_variant_new_string(kProductName);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(kPackageName);
    if (p == "IconPixmap") return g_variant_ref(pixmaps);
    if (p == "IconThemePath") return g_variant_new_string(icon_dir.c_str());
    if (p == "ToolTip") {
      // Tooltip tuple: icon name, no pixmaps, the tooltip text as title, an empty description.
      return g_variant_new("(s@a(iiay)ss)", kPackageName, no_pixmaps(), tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    return g_variant_new_string("");  // the overlay, attention icon and movie: none
  }

  // The GTK menu is built once, on the first ContextMenu call, from items; later calls only
  // refresh its labels, so it mirrors the entries as they were at that first build.
  void show_popup(int x, int y) {
    if (!popup) {
      popup = gtk_menu_new();
      for (const auto& [item, id] : items) {
        const char* label = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
        // Separators carry no label property, so a null label gives a separator widget.
        GtkWidget* w = label ? gtk_menu_item_new_with_label(label) : gtk_separator_menu_item_new();
        // "vd-item" ties each widget to its dbusmenu item for the label refresh below; "vd-id" is
        // an owned copy freed with the widget, set only for entries with an id.
        g_object_set_data(G_OBJECT(w), "vd-item", item);
        if (!id.empty()) {
          g_object_set_data_full(G_OBJECT(w), "vd-id", g_strdup(id.c_str()), g_free);
          g_signal_connect(w, "activate", G_CALLBACK(on_popup_activate), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), w);
      }
      gtk_widget_show_all(popup);
    }
    // Its texts as the exported menu has them now.
    GList* children = gtk_container_get_children(GTK_CONTAINER(popup));
    for (GList* c = children; c; c = c->next) {
      auto* item = static_cast<DbusmenuMenuitem*>(g_object_get_data(G_OBJECT(c->data), "vd-item"));
      const char* label = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
      if (label) gtk_menu_item_set_label(GTK_MENU_ITEM(c->data), label);
    }
    g_list_free(children);
    // Where the host says the click was, on the screen.
    GdkRectangle at{x, y, 1, 1};
    // A 1×1 rectangle on the root window at the host's coordinates, with the menu's top-left
    // corner placed on the click.
    gtk_menu_popup_at_rect(GTK_MENU(popup), gdk_get_default_root_window(), &at,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  static void on_popup_activate(GtkMenuItem* w, Impl* self) {
    // Connected only for widgets with an id, so "vd-id" is set whenever this runs.
    self->on_menu(static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vd-id")));
  }

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* args, GDBusMethodInvocation* call, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string m = method;
    // Every call, Scroll included, gets an empty reply at once, before the handler or the popup
    // runs.
    g_dbus_method_invocation_return_value(call, nullptr);
    // A click on the icon, left or middle, brings the window back.
    if (m == "Activate" || m == "SecondaryActivate") impl->on_menu("open");
    if (m == "ContextMenu") {
      gint32 x = 0, y = 0;
      // ContextMenu carries (ii) as declared in kItemXml.
      g_variant_get(args, "(ii)", &x, &y);
      impl->show_popup(x, y);
    }
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop,
                          GError**, gpointer self) {
    // property() returns a value for any name, so the error out-parameter is never set.
    return static_cast<Impl*>(self)->property(prop);
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, Impl* self) {
    for (const auto& [mi, id] : self->items) {
      // Separators have empty ids and are never dispatched.
      if (mi == item && !id.empty()) self->on_menu(id);
    }
  }

  // The watcher forgets its items when it ends; each new one is told again.
  static void on_watcher(GDBusConnection* bus, const char*, const char*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // registered drops to false before the call, so shown() answers false until this watcher's
    // reply arrives.
    impl->registered = false;
    const unsigned seen = ++impl->watcher_seen;
    struct Call {
      Impl* impl;
      unsigned seen;
    };
    // NO_AUTO_START keeps the call from starting a watcher. The heap-allocated Call is freed in
    // the callback, which runs even when cancelled.
    g_dbus_connection_call(
        bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", impl->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        impl->cancel,
        [](GObject* bus, GAsyncResult* result, gpointer p) {
          auto* call = static_cast<Call*>(p);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          // The answer of a watcher that has gone since counts no more.
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
              call->seen == call->impl->watcher_seen) {
            // A successful reply means registered; an error reply means not.
            call->impl->registered = reply != nullptr;
          }
          if (reply) g_variant_unref(reply);
          if (error) g_error_free(error);
          delete call;
        },
        new Call{impl, seen});
  }

  static void on_watcher_gone(GDBusConnection*, const char*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->registered = false;
    ++impl->watcher_seen;
  }

  static void on_name(GDBusConnection* bus, const char*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The guard keeps a single watch should the name be acquired again.
    if (impl->watch_id) return;
    impl->watch_id = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    on_watcher, on_watcher_gone, impl, nullptr);
  }

  // Puts the item and its menu on the bus; false when they cannot be.
  bool publish() {
    // Static, so it outlives the registration; without a set_property entry the properties cannot
    // be written.
    static const GDBusInterfaceVTable vtable = {on_method, on_get, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    if (!node) return false;
    // The registration takes its own reference on the interface info, so the node can be released
    // right after.
    object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // A false return leaves whatever was made so far in the Impl; create then drops the Impl, and
    // ~Impl releases it.
    if (!object_id) return false;
    server = dbusmenu_server_new(kMenuPath);
    if (!server) return false;
    dbusmenu_server_set_root(server, root);
    // Example: process 4242 gets "org.kde.StatusNotifierItem-4242-1".
    name = std::string("org.kde.StatusNotifierItem-") + std::to_string(getpid()) + "-1";
    // DO_NOT_QUEUE fails at once if the name is taken, and with no lost-name handler no watcher is
    // then watched, so registered stays false.
    name_id = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                           on_name, nullptr, this, nullptr);
    return true;
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

bool Tray::shown() {
  // The watcher took the item; whether any host shows what it holds, only
  // the watcher knows: a watcher may run without a panel.
  if (!impl_->registered) return false;
  // A blocking call on the event-loop thread, waiting up to kWatcherAnswerMs for the watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherAnswerMs, nullptr, nullptr);
  if (!reply) return false;  // the watcher went away meanwhile
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A value that is not a boolean counts as no host.
  bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return host;
}

std::unique_ptr<Tray> Tray::create(AppState& state, MenuHandler on_menu) {
  auto impl = std::make_unique<Impl>();
  impl->on_menu = std::move(on_menu);

  const std::string product = kProductName;
  // clang-format off
  const std::vector<Entry> entries = {
      {"open", product + " öffnen"},
      {"drasso", "Drasso einschalten"},
      {"test", "Tempo-Test"},
      {nullptr, ""},
      {"web", kWebsiteHost},
      {"quit", product + " beenden"},
  };
  // clang-format on
  impl->root = dbusmenu_menuitem_new();
  // Any early return drops impl, and ~Impl releases what was made.
  if (!impl->root) return nullptr;
  dbusmenu_menuitem_property_set(impl->root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  for (const Entry& e : entries) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (!item) return nullptr;
    if (e.id) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(Impl::on_item_activated), impl.get());
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    }
    dbusmenu_menuitem_child_append(impl->root, item);
    // After the append root holds the item, which keeps the pointer stored in items valid.
    g_object_unref(item);  // the menu holds it
    impl->items.emplace_back(item, e.id ? e.id : "");
    // set_text relabels this item.
    if (e.id && std::string(e.id) == "drasso") impl->toggle = item;
  }

  impl->tooltip = product + " · ein Programm von " + kMaker;
  // icon_dir may be empty; the pixmaps still let a host draw the icon.
  impl->icon_dir = write_icon_file();
  impl->pixmaps = icon_pixmaps();
  // No session bus: no tray host to show the item either.
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a bus publishing is skipped and a Tray is still returned; a failed publish returns
  // nullptr.
  if (impl->bus && !impl->publish()) return nullptr;

  {
    // Both slots get raw pointers into the Impl owned by the returned Tray, each set under its own
    // mutex.
    MutexLock lock(state.tray.mu);
    state.tray.value = impl.get();
  }
  {
    MutexLock lock(state.drasso_item.mu);
    state.drasso_item.value = impl.get();
  }
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace vd::shell
