#include "shell/src/window_linux.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/src/acceleration.h"
#include "shell/src/app_info.h"
#include "shell/src/navigation.h"
#include "shell/src/resources_linux.h"

namespace vd::shell {

namespace {

constexpr int kWidth = 1240, kHeight = 800;
constexpr int kMinWidth = 900, kMinHeight = 620;
constexpr char kBackgroundCss[] = "window { background-color: #181818; }";

// Resolves once the page's first frame can be complete: every font face
// loaded (a face loads only once text needs it, and its text is drawn with a
// fallback meanwhile), images decoded, and, where the page is drawn already,
// one frame painted with all of it (the task after a frame's callbacks runs
// once that frame is painted). A hidden page draws no frames; it is complete
// on its first one.
constexpr char kReadyScript[] = R"js(
await Promise.all(Array.from(document.fonts, (face) => face.load().catch(() => {})));
await document.fonts.ready;
await Promise.all(Array.from(document.images, (img) => img.decode().catch(() => {})));
if (document.visibilityState === 'visible') {
  await new Promise((done) => requestAnimationFrame(() => setTimeout(done)));
}
return true;
)js";
// Its own script world: nothing of it meets the page's names.
constexpr char kShellWorld[] = "vd-shell";

struct ParsedUri {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
};

ParsedUri parse_uri(const char* uri) {
  ParsedUri p;
  if (!uri) return p;
  if (GUri* u = g_uri_parse(uri, G_URI_FLAGS_PARSE_RELAXED, nullptr)) {
    p.scheme = g_uri_get_scheme(u);  // always lower case
    if (const char* h = g_uri_get_host(u)) p.host = h;
    p.path = g_uri_get_path(u);
    g_uri_unref(u);
  } else if (char* s = g_uri_parse_scheme(uri)) {
    p.scheme = s;
    g_free(s);
    for (auto& c : p.scheme) c = static_cast<char>(g_ascii_tolower(c));
  }
  return p;
}

// The app's dark ground behind the window and its web view, also before
// the page draws.
void paint_background(GtkWidget* window, WebKitWebView* view) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GdkRGBA background{24 / 255.0, 24 / 255.0, 24 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
}

// The app's page is the only asset; every other path is not found.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  GBytes* page = path && g_str_equal(path, "/index.html") ? page_bytes() : nullptr;
  GInputStream* stream;
  WebKitURISchemeResponse* response;
  if (page) {
    stream = g_memory_input_stream_new_from_bytes(page);
    response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(page)));
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    g_bytes_unref(page);
  } else {
    static const char kNotFound[] = "Not Found";
    stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

struct WindowSignals {
  // Sends an address that does not belong in the app's window to the
  // browser; true when it went there.
  static bool to_browser(MainWindow* self, WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    ParsedUri p = parse_uri(uri);
    if (filter_navigation(p.scheme, p.host) != Navigation::kBrowser) return false;
    self->open_url_(uri);
    return true;
  }

  static gboolean on_delete(GtkWidget* w, GdkEvent*, MainWindow* self) {
    // The page stays loaded; whether the program lives on is the shell's
    // to say. Gone from the screen at once, whatever comes after.
    gtk_widget_hide(w);
    gdk_display_flush(gtk_widget_get_display(w));
    if (self->on_closed_) self->on_closed_();
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, MainWindow* self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (to_browser(self, action)) {
      webkit_policy_decision_ignore(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }

  // window.open comes here without a policy decision first. An address that
  // stays in the app opens a plain window with the page's settings and
  // navigation filter. Its view is not the opener's related view: WebKit
  // gives a related view the opener's message handlers, and with them the
  // bridge, which serves the main window alone. So the page's window.open
  // gets no window object back, the window opens all the same.
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action,
                              MainWindow* self) {
    if (to_browser(self, action)) return nullptr;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* child = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(view), "settings",
        webkit_web_view_get_settings(view), "user-content-manager", content, nullptr));
    g_object_unref(content);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_application(GTK_WINDOW(win),
                               gtk_window_get_application(GTK_WINDOW(self->window_)));
    gtk_window_set_title(GTK_WINDOW(win), kProductName);
    gtk_window_set_default_size(GTK_WINDOW(win), kWidth, kHeight);
    paint_background(win, child);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(child));
    g_signal_connect(child, "decide-policy", G_CALLBACK(on_decide_policy), self);
    g_signal_connect(child, "create", G_CALLBACK(on_create), self);
    g_signal_connect(child, "notify::title", G_CALLBACK(on_child_title), nullptr);
    webkit_web_view_load_uri(child, uri && *uri ? uri : "about:blank");
    gtk_widget_show_all(win);
    return nullptr;
  }

  static void on_child_title(WebKitWebView* child, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(child);
    gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(child))),
                         title && *title ? title : kProductName);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, MainWindow* self) {
    if (event == WEBKIT_LOAD_STARTED) self->relay_->page_started();
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->relay_->page_finished();
    if (self->revealed_) return;
    webkit_web_view_call_async_javascript_function(view, kReadyScript, -1, nullptr, kShellWorld,
                                                   nullptr, nullptr, on_page_complete, self);
  }

  // A page that fails here is shown at the bound.
  static void on_page_complete(GObject* view, GAsyncResult* result, gpointer self) {
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, nullptr);
    if (!value) return;
    g_object_unref(value);
    static_cast<MainWindow*>(self)->reveal();
  }

  static gboolean on_reveal_bound(gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    w->reveal_timer_ = 0;
    w->reveal();
    return G_SOURCE_REMOVE;
  }

  // The page's process died: load the page again; it then asks for "start",
  // which gets the running core's state.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        MainWindow*) {
    webkit_web_view_reload(view);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, MainWindow* self) {
    // The bridge serves the app's own page only.
    if (self->page() != PageView::Page::kOurs) {
      webkit_script_message_reply_return_error_message(reply, "unknown");
      return TRUE;
    }
    // Parsed, never compared as text: the key order of the message varies.
    char* text = jsc_value_to_json(value, 0);
    std::string message = text ? text : "null";
    g_free(text);
    WebKitScriptMessageReply* r = webkit_script_message_reply_ref(reply);
    auto* ctx = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
    self->bridge_->handle_message(message, [r, ctx](bool known) {
      if (known) {
        JSCValue* yes = jsc_value_new_boolean(ctx, TRUE);
        webkit_script_message_reply_return_value(r, yes);
        g_object_unref(yes);
      } else {
        webkit_script_message_reply_return_error_message(r, "unknown");
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(ctx);
    });
    return TRUE;
  }
};

bool MainWindow::build(GtkApplication* app, LineRelay& relay, PageBridge& bridge,
                       std::function<void(const std::string&)> open_url) {
  relay_ = &relay;
  bridge_ = &bridge;
  open_url_ = std::move(open_url);

  window_ = gtk_application_window_new(app);
  if (!window_) return false;
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, kProductName);
  gtk_window_set_default_size(win, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // Local storage of the page lives with the user's data, not in a cache.
  char* data_dir = g_build_filename(g_get_user_data_dir(), kAppId, nullptr);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), kAppId, nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kPageScheme);

  // Compositing through a software rasteriser costs cores for every frame;
  // the page drawn on the CPU costs a fraction of it.
  const bool composited = choose_acceleration(probe_display_gl()) == Acceleration::kDefault;

  // The page finds window.webkit.messageHandlers.vd and talks to it itself.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!composited) {
    // Drawn on the CPU, the page paints what merely moves at a rate it can afford.
    WebKitUserScript* flag = webkit_user_script_new(
        "window.VD_accelerated = false;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, flag);
    webkit_user_script_unref(flag);
  }
  g_signal_connect(content, "script-message-with-reply-received::vd",
                   G_CALLBACK(WindowSignals::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vd", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // window.open of an outside address goes to the browser as a link does,
  // and one inside the app opens its window, also when no click started it.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (!composited) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  paint_background(window_, view_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowSignals::on_delete), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowSignals::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(WindowSignals::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowSignals::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(WindowSignals::on_web_process_terminated), this);

  // The page is drawn before the window is shown. Drawn on the CPU it can be
  // drawn offscreen and handed over with its frame; composited, its frame
  // comes once the window is on screen, so it waits hidden, laid out, until
  // then.
  if (composited) {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
  } else {
    stage_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(stage_), kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(stage_), GTK_WIDGET(view_));
    gtk_widget_show_all(stage_);
  }
  webkit_web_view_load_uri(view_, kPageUrl);
  reveal_timer_ = g_timeout_add(kRevealBoundMs, WindowSignals::on_reveal_bound, this);
  return true;
}

void MainWindow::reveal() {
  if (revealed_) return;
  revealed_ = true;
  if (reveal_timer_) g_source_remove(reveal_timer_);
  reveal_timer_ = 0;
  if (stage_) {
    GtkWidget* view = GTK_WIDGET(view_);
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(stage_), view);
    gtk_container_add(GTK_CONTAINER(window_), view);
    g_object_unref(view);
    gtk_widget_destroy(stage_);
    stage_ = nullptr;
  }
  gtk_widget_show_all(window_);
}

void MainWindow::show() {
  if (!window_) return;
  reveal();
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_deiconify(win);
  gtk_widget_show(window_);
  gtk_window_present_with_time(win, gtk_get_current_event_time());
}

void MainWindow::go(const std::string& view) {
  show();
  if (view_) run_script("window.VD_go && window.VD_go('" + view + "')");
}

PageView::Page MainWindow::page() {
  if (!view_) return Page::kGone;
  ParsedUri p = parse_uri(webkit_web_view_get_uri(view_));
  bool ours = p.scheme == kPageScheme && p.host == std::optional<std::string>("localhost") &&
              p.path == "/index.html";
  return ours ? Page::kOurs : Page::kForeign;
}

void MainWindow::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace vd::shell
