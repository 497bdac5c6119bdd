#include "shell/native_door.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>

namespace vellumly::shell {

namespace {

// How long the self-test may take before it counts as failed.
constexpr guint kSelfTestTimeoutSeconds = 60;

// Drives the real bridge inside the page: an invoke, an event and a channel.
constexpr const char* kSelfTestScript = R"JS(
const deadline = Date.now() + 20000;
while (!window.vellumlyBridge) {
  if (Date.now() > deadline) throw new Error('the page did not start its bridge');
  await new Promise((r) => setTimeout(r, 50));
}
const b = window.vellumlyBridge;
const version = await b.invoke('plugin:app|version');
const event = await new Promise((resolve, reject) => {
  b.listenEvent('self-test', (e) => resolve(e.payload))
    .then(() => b.invoke('plugin:vellumly-test|emit', { event: 'self-test', payload: { from: 'window' } }))
    .catch(reject);
});
const channel = [];
await new Promise((resolve, reject) => {
  const ch = new b.Channel((m) => { channel.push(m); if (channel.length === 3) resolve(); });
  b.invoke('plugin:vellumly-test|channel', { channel: ch, messages: ['a', 'b', 'c'], order: [2, 0, 1] }).catch(reject);
});
const refused = await b.invoke('plugin:sql|close', { db: 'sqlite:chat_history.db' }).then(() => 'allowed', (e) => b.errorText(e));
const stored = localStorage.getItem('vellumly-self-test');
localStorage.setItem('vellumly-self-test', 'kept');
// An outside link leaves the window for the browser; the page stays where it is.
location.href = 'https://example.org/from-the-window';
await new Promise((r) => setTimeout(r, 300));
const stayed = location.origin === window.origin && !location.href.startsWith('https://example.org');
return JSON.stringify({ version, event, channel, refused, stored, stayed });
)JS";

// Counts the key presses the page has handled. GTK hands key presses to the web view one at a
// time and queues the rest, while a script call from the window overtakes that queue: a close
// right after fast typing would reach the page before its last keys. The close waits until the
// page has seen every key the window passed on.
constexpr const char* kKeyCounterScript =
    "window.__vellumlyKeys = 0; addEventListener('keydown', () => { window.__vellumlyKeys++; }, true);";

// The close path: the keys first (see above), then the page's own close function.
std::string close_script(std::uint64_t keys, std::chrono::milliseconds wait) {
  return "const deadline = Date.now() + " + std::to_string(wait.count()) + ";\n"
         "while ((window.__vellumlyKeys ?? " + std::to_string(keys) + ") < " + std::to_string(keys) +
         " && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));\n"
         // The editor turns the last key into text in a task of its own.
         "await new Promise((r) => setTimeout(r, 0));\n"
         "const close = window." + std::string(kPageCloseFunction) + ";\n"
         "if (typeof close !== 'function') return true;\n"
         "return (await close()) !== false;";
}

}  // namespace

struct NativeDoor::Impl {
  // While the GTK loop runs, work for the window is posted to it; once it has ended, work is
  // refused at once (a later start arriving during exit must not wait for a loop that is gone).
  std::mutex loop_mutex;
  bool loop_running = false;
  bool quit_requested = false;  // a quit that came before the loop started

  // Runs fn on the GTK thread and waits for its answer; `fallback` when the loop has ended.
  template <class T>
  T on_gtk_thread(std::function<T()> fn, T fallback) {
    struct Job {
      std::function<T()> fn;
      std::promise<T> done;
    };
    auto* job = new Job{std::move(fn), {}};
    auto future = job->done.get_future();
    {
      std::lock_guard lock(loop_mutex);
      if (!loop_running) {
        delete job;
        return fallback;
      }
      g_main_context_invoke(
          nullptr,
          [](gpointer data) -> gboolean {
            std::unique_ptr<Job> j(static_cast<Job*>(data));
            try {
              j->done.set_value(j->fn());
            } catch (...) {
              j->done.set_exception(std::current_exception());
            }
            return G_SOURCE_REMOVE;
          },
          job);
    }
    return future.get();
  }

  ShellCore& core;
  NativeOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_code = 0;
  bool self_test_started = false;
  bool dragging = false;
  bool drop_pending = false;
  json::Json drag_paths = json::Json::array();
  json::Json drop_position;
  bool closing = false;
  guint close_timer = 0;
  std::uint64_t keys_sent = 0;  // key presses passed to the page since its document began

  Impl(ShellCore& c, NativeOptions o) : core(c), options(std::move(o)) {}

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    const bool main_frame = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                            webkit_navigation_action_get_frame_name(action) == nullptr;
    // A new window never opens: its link goes to the browser, like any other outside link.
    auto verdict = navigation_verdict(uri, self->options.origin, main_frame);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationVerdict::Allow) {
      verdict = NavigationVerdict::Block;
    }
    if (verdict == NavigationVerdict::Allow) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (verdict == NavigationVerdict::OpenExternally && self->options.open_external) self->options.open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
    ++static_cast<Impl*>(data)->keys_sent;
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) self->keys_sent = 0;
    if (event != WEBKIT_LOAD_FINISHED || !self->options.self_test || self->self_test_started) return;
    self->self_test_started = true;
    webkit_web_view_call_async_javascript_function(self->view, kSelfTestScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_self_test_done, self);
  }

  static void on_self_test_done(GObject* object, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
      std::cout << "self-test failed: " << (error ? error->message : "no answer") << std::endl;
      if (error) g_error_free(error);
      self->exit_code = 1;
      gtk_widget_destroy(self->window);
      return;
    }
    char* text = jsc_value_to_string(value);
    std::cout << "self-test: " << text << std::endl;
    g_free(text);
    g_object_unref(value);
    if (!self->options.screenshot) {
      gtk_widget_destroy(self->window);
      return;
    }
    webkit_web_view_get_snapshot(self->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, self);
  }

  static void on_snapshot(GObject* object, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!surface || cairo_surface_write_to_png(surface, self->options.screenshot->c_str()) != CAIRO_STATUS_SUCCESS) {
      std::cout << "self-test failed: no screenshot" << (error ? std::string(": ") + error->message : "") << std::endl;
      self->exit_code = 1;
    }
    if (error) g_error_free(error);
    if (surface) cairo_surface_destroy(surface);
    gtk_widget_destroy(self->window);
  }

  static gboolean on_self_test_timeout(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::cout << "self-test failed: timed out" << std::endl;
    self->exit_code = 1;
    if (self->window) gtk_widget_destroy(self->window);
    return G_SOURCE_REMOVE;
  }

  static json::Json position(gint x, gint y) { return json::Json{{"x", x}, {"y", y}}; }

  // GTK hands the dragged data over during motion as well (the web view asks for it to decide
  // what it may accept), and sends drag-leave just before a drop. Only the drag-drop signal says
  // the user let go here: data received without it is kept for that moment, never acted on.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->dragging) {
      self->dragging = true;
      self->drop_pending = false;
      self->drag_paths = json::Json::array();
      self->core.emit(kDragEnterEvent, json::Json{{"paths", json::Json::array()}, {"position", position(x, y)}});
    }
    self->core.emit(kDragOverEvent, json::Json{{"position", position(x, y)}});
    return FALSE;  // the page still gets its own drag events
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->dragging) return;
    self->dragging = false;
    self->core.emit(kDragLeaveEvent, nullptr);
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->drop_position = position(x, y);
    if (!self->drag_paths.empty()) {
      self->emit_drop();
    } else {
      self->drop_pending = true;  // the data is still on its way
    }
    return FALSE;  // the web view finishes the drop
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint,
                                    guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return;
    json::Json paths = json::Json::array();
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    self->drag_paths = std::move(paths);
    if (self->drop_pending && !self->drag_paths.empty()) self->emit_drop();
  }

  void emit_drop() {
    drop_pending = false;
    dragging = false;
    json::Json paths = std::move(drag_paths);
    drag_paths = json::Json::array();
    core.emit(kDragDropEvent, json::Json{{"paths", std::move(paths)}, {"position", drop_position}});
  }

  // Closing: the page runs its own close path (held-back edits and unsaved text to storage)
  // before the web view goes, within options.close_wait.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->begin_close();
    return TRUE;  // the window goes once the page has answered
  }

  void begin_close() {
    if (!window) return;
    if (closing) return;
    if (!view) {
      gtk_widget_destroy(window);
      return;
    }
    closing = true;
    close_timer = g_timeout_add(static_cast<guint>(options.close_wait.count()), on_close_timeout, this);
    const std::string script = close_script(keys_sent, options.close_wait);
    webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_close_answer, this);
  }

  static void on_close_answer(GObject* object, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    // A page that failed on its way out still lets the window close: what it stored is kept.
    const bool stay = value && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value);
    if (error) {
      std::cerr << "vellumly: the page's close path failed: " << error->message << std::endl;
      g_error_free(error);
    }
    if (value) g_object_unref(value);
    if (!self->closing) return;  // the wait ran out before
    if (stay) {
      self->closing = false;
      if (self->close_timer) g_source_remove(self->close_timer);
      self->close_timer = 0;
      return;
    }
    self->finish_close();
  }

  static gboolean on_close_timeout(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->close_timer = 0;
    std::cerr << "vellumly: the page did not finish storing its text in time; closing anyway" << std::endl;
    self->finish_close();
    return G_SOURCE_REMOVE;
  }

  void finish_close() {
    if (close_timer) g_source_remove(close_timer);
    close_timer = 0;
    closing = false;
    if (window) gtk_widget_destroy(window);
  }

  // The program's own icon for the window and the taskbar; the theme's (installed) one when the
  // files are not beside the program.
  void set_icon() {
    const std::string& id = core.context().identifier;
    GList* icons = nullptr;
    for (const auto& path : window_icon_candidates(window_module_path().parent_path(), id)) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) continue;
      if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
    }
    if (icons) {
      gtk_window_set_default_icon_list(icons);
      gtk_window_set_icon_list(GTK_WINDOW(window), icons);
      g_list_free_full(icons, g_object_unref);
    } else {
      gtk_window_set_default_icon_name(id.c_str());
    }
  }
};

NativeDoor::NativeDoor(ShellCore& core, NativeOptions options)
    : impl_(std::make_unique<Impl>(core, std::move(options))) {}

NativeDoor::~NativeDoor() { impl_->core.set_window_host(nullptr); }

bool NativeDoor::open() {
  // The desktop matches the window to its launcher and icon by this name (WM_CLASS on X11, the
  // app id on Wayland): the identifier, which names the desktop file too.
  const std::string& app_id = impl_->core.context().identifier;
  g_set_prgname(app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gdk_set_program_class(app_id.c_str());  // after gtk_init, which sets its own
  // GTK adopts the desktop's locale for everything; numbers must stay C-formatted, or a desktop
  // set to a decimal comma would change how floats are printed and read back (vectors stored as
  // text, sqlite-vec's parser, printf-style formatting), while texts and dates keep the locale.
  std::setlocale(LC_NUMERIC, "C");
  auto& o = impl_->options;
  const std::string data = (o.web_data_dir / "data").string();
  const std::string cache = (o.web_data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One page from the loopback door, loaded once: WebKit's browser-sized memory caches only
  // cost resident memory here.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const auto& win = impl_->core.context().main_window;
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl_->window), win.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), static_cast<int>(win.width), static_cast<int>(win.height));
  if (win.maximized) gtk_window_maximize(GTK_WINDOW(impl_->window));

  impl_->set_icon();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* counter = webkit_user_script_new(kKeyCounterScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, counter);
  webkit_user_script_unref(counter);
  if (o.test_script) {
    WebKitUserScript* script =
        webkit_user_script_new(o.test_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(impl_->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page never navigates back: nothing to keep in the back-forward cache.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (o.console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_.get());
  g_signal_connect(impl_->view, "key-press-event", G_CALLBACK(Impl::on_key_press), impl_.get());
  g_signal_connect(impl_->view, "drag-motion", G_CALLBACK(Impl::on_drag_motion), impl_.get());
  g_signal_connect(impl_->view, "drag-leave", G_CALLBACK(Impl::on_drag_leave), impl_.get());
  g_signal_connect(impl_->view, "drag-drop", G_CALLBACK(Impl::on_drag_drop), impl_.get());
  g_signal_connect(impl_->view, "drag-data-received", G_CALLBACK(Impl::on_drag_data_received), impl_.get());
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->window = nullptr;
                     self->view = nullptr;
                     if (self->close_timer) g_source_remove(self->close_timer);
                     self->close_timer = 0;
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   impl_.get());

  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  impl_->core.set_window_host(this);
  webkit_web_view_load_uri(impl_->view, o.launch_url.c_str());
  gtk_widget_show_all(impl_->window);
  if (o.self_test) g_timeout_add_seconds(kSelfTestTimeoutSeconds, Impl::on_self_test_timeout, impl_.get());
  return true;
}

int NativeDoor::run() {
  {
    std::lock_guard lock(impl_->loop_mutex);
    impl_->loop_running = true;
    if (impl_->quit_requested && impl_->window) impl_->begin_close();
  }
  if (impl_->window) gtk_main();
  impl_->core.set_window_host(nullptr);
  {
    std::lock_guard lock(impl_->loop_mutex);
    impl_->loop_running = false;
  }
  // Work posted before the loop ended still gets its answer (the window is gone by now).
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return impl_->exit_code;
}

void NativeDoor::quit() {
  std::lock_guard lock(impl_->loop_mutex);
  if (!impl_->loop_running) {
    impl_->quit_requested = true;
    return;
  }
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->begin_close();
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

json::Json NativeDoor::run_dialog(const DialogRequest& request) {
  return impl_->on_gtk_thread<json::Json>([this, request]() -> json::Json {
    if (!impl_->window) return nullptr;  // closing: the dialog counts as cancelled
    GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                    impl_->window ? GTK_WINDOW(impl_->window) : nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save);
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_path.empty()) {
      std::filesystem::path p(request.default_path);
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        if (request.save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
    }
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    json::Json answer = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (request.multiple && !request.save) {
        answer = json::Json::array();
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* f = files; f; f = f->next) {
          answer.push_back(static_cast<char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
      } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
        answer = file;
        g_free(file);
      }
    }
    g_object_unref(dialog);
    return answer;
  }, nullptr);
}

void NativeDoor::set_zoom(double factor) {
  impl_->on_gtk_thread<bool>(
      [this, factor] {
        if (impl_->window && impl_->view) webkit_web_view_set_zoom_level(impl_->view, factor);
        return true;
      },
      false);
}

void NativeDoor::focus() {
  impl_->on_gtk_thread<bool>([this] {
    if (!impl_->window) return false;
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    // A minimised window stays minimised; it is not the place of a later start to restore it.
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return false;
    gtk_window_present(GTK_WINDOW(impl_->window));
    return true;
  }, false);
}

}  // namespace vellumly::shell

extern "C" __attribute__((visibility("default"))) vellumly::shell::NativeWindow* vellumly_create_native_window(
    vellumly::shell::ShellCore& core, vellumly::shell::NativeOptions&& options) {
  return new vellumly::shell::NativeDoor(core, std::move(options));
}
