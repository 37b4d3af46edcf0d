#include "shell/src/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "shell/src/app_info.h"
#include "shell/src/bridge.h"
#include "shell/src/core_paths.h"
#include "shell/src/core_process.h"
#include "shell/src/line_relay.h"
#include "shell/src/resources_linux.h"
#include "shell/src/tray_linux.h"
#include "shell/src/window_linux.h"

namespace vd::shell {

namespace {

constexpr char kStartFailure[] = "Velquin Drasso konnte nicht gestartet werden\n";
constexpr char kAlreadyRunning[] =
    "Velquin Drasso läuft schon, ist aber über den Sitzungsbus nicht zu erreichen: sein "
    "Fenster lässt sich von hier nicht nach vorn holen, dieser zweite Start endet.\n";

// Runs fn on the event-loop thread, after everything posted before it.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void open_url(const std::string& url) {
  // The user's default handler, never a shell; failures are not reported.
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

// The data directory is one core's alone: a second shell of the same user
// that found no first one (no session bus) must not start another.
class InstanceLock {
 public:
  enum class Take { kTaken, kHeld, kUnavailable };

  // kUnavailable: the lock file cannot be made; the core's own lock on the
  // data directory still keeps a second core out.
  [[nodiscard]] Take take() {
    char* path = g_build_filename(g_get_user_runtime_dir(),
                                  (std::string(kAppId) + "-sim.lock").c_str(), nullptr);
    g_mkdir_with_parents(g_get_user_runtime_dir(), 0700);
    fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    g_free(path);
    if (fd_ < 0) return Take::kUnavailable;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Take::kTaken;
    return errno == EWOULDBLOCK ? Take::kHeld : Take::kUnavailable;
  }

 private:
  int fd_ = -1;  // held until the process ends
};

class Shell : public CoreHost, public BridgeHost {
 public:
  Shell() : core_(state_, *this), relay_(state_, window_), bridge_(state_, core_, relay_, *this) {}

  // CoreHost
  void handle_core_line(std::string line) override {
    post_to_main([this, line = std::move(line)] { relay_.handle_core_line(line); });
  }
  std::string core_program() override { return core_exe_path(); }
  std::string data_dir() override { return vd::shell::data_dir(); }

  // BridgeHost
  void open_url(const std::string& url) override { vd::shell::open_url(url); }
  void copy_text(const std::string& text) override {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clip, text.c_str(), -1);
    gtk_clipboard_store(clip);
  }
  void run_job(std::function<void()> job, std::function<void()> done) override {
    std::thread([job = std::move(job), done = std::move(done)]() mutable {
      job();
      post_to_main(std::move(done));
    }).detach();
  }

  int run(int argc, char** argv);

 private:
  bool setup_shell();
  void handle_tray_menu(const std::string& id);
  void quit_app();

  static void on_activate(GtkApplication*, Shell* self);
  static void on_quit_action(GSimpleAction*, GVariant*, Shell* self);
  static gboolean on_signal(gpointer self);

  AppState state_;
  CoreSupervisor core_;
  MainWindow window_;
  LineRelay relay_;
  PageBridge bridge_;
  std::unique_ptr<Tray> tray_;
  GtkApplication* app_ = nullptr;
  bool activated_ = false;  // event-loop thread only
  std::atomic<bool> quit_started_{false};
};

bool Shell::setup_shell() {
  if (!window_.build(app_, relay_, bridge_, vd::shell::open_url)) return false;
  tray_ = Tray::create(state_, [this](const std::string& id) { handle_tray_menu(id); });
  if (!tray_) return false;
  // The tray brings a hidden window back and ends the program. A desktop
  // that shows no tray item has neither: closing the window ends the
  // program there, as any program without a tray, and the desktop's proxy
  // setting goes back with the core.
  window_.on_closed([this] {
    if (!tray_->shown()) quit_app();
  });
  return true;
}

void Shell::handle_tray_menu(const std::string& id) {
  if (id == "open") {
    window_.show();
  } else if (id == "drasso") {
    bool on;
    {
      MutexLock lock(state_.drasso_on.mu);
      on = state_.drasso_on.value;
    }
    // The text follows the core's answer, not the click.
    core_.send_to_core({{"cmd", "drasso"}, {"on", !on}});
  } else if (id == "test") {
    window_.go("test");
  } else if (id == "web") {
    vd::shell::open_url(kWebsite);
  } else if (id == "quit") {
    quit_app();
  }
}

// Stopping the core takes up to some seconds; the window and the menu stay
// responsive meanwhile.
void Shell::quit_app() {
  if (quit_started_.exchange(true)) return;
  std::thread([this] {
    core_.stop_core(true);
    post_to_main([this] { g_application_quit(G_APPLICATION(app_)); });
  }).detach();
}

void Shell::on_activate(GtkApplication*, Shell* self) {
  // The first activation is the start itself; every later one is a second
  // launch, which brings the window back.
  if (self->activated_) self->window_.show();
  self->activated_ = true;
}

// The desktop's own "Quit" (a dock's or overview's menu) runs the
// application's quit action.
void Shell::on_quit_action(GSimpleAction*, GVariant*, Shell* self) { self->quit_app(); }

gboolean Shell::on_signal(gpointer self) {
  static_cast<Shell*>(self)->quit_app();
  return G_SOURCE_CONTINUE;
}

int Shell::run(int argc, char** argv) {
  app_ = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // Launch arguments have no meaning to the program.
  char* args[] = {argc > 0 ? argv[0] : const_cast<char*>(kPackageName), nullptr};

  if (!g_application_register(G_APPLICATION(app_), nullptr, nullptr)) {
    std::fputs(kStartFailure, stderr);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // A later launch: the first instance shows its window; nothing else here.
    g_application_run(G_APPLICATION(app_), 1, args);
    return 0;
  }
  // Without a session bus no running instance answers, but its lock says
  // it is there; its window cannot be brought forward from here.
  InstanceLock lock;
  if (lock.take() == InstanceLock::Take::kHeld) {
    std::fputs(kAlreadyRunning, stderr);
    return 1;
  }

  // A proxy setting left switched by a core that did not end cleanly.
  core_.run_restore();
  if (!setup_shell()) {
    std::fputs(kStartFailure, stderr);
    return 1;
  }
  // Hiding the window never ends the program; only a quit does.
  g_application_hold(G_APPLICATION(app_));
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  g_object_unref(quit);
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  g_unix_signal_add(SIGHUP, on_signal, this);

  g_application_run(G_APPLICATION(app_), 1, args);
  if (core_.has_core()) core_.stop_core(true);
  return 0;
}

}  // namespace

int shell_main(int argc, char** argv) {
  // A write to a core that has gone gives an error, not the end of the shell.
  ::signal(SIGPIPE, SIG_IGN);
  // The window's class on X11 (both halves) and its application id on
  // Wayland are the desktop entry's name, so that docks and task bars find
  // the entry and its icon for the window.
  g_set_prgname(kAppId);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs(kStartFailure, stderr);
    return 1;
  }
  // Set after the start, which gives it the name with a capital first.
  gdk_set_program_class(kAppId);
  GList* icons = nullptr;
  for (int size : kIconSizes) {
    if (GBytes* png = icon_png(size)) {
      GInputStream* in = g_memory_input_stream_new_from_bytes(png);
      if (GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
        icons = g_list_append(icons, pix);
      }
      g_object_unref(in);
      g_bytes_unref(png);
    }
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);

  // Lives until the process ends: threads of the shell may still use it.
  auto* shell = new Shell();
  int code = shell->run(argc, argv);
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace vd::shell
