// The window on GTK 3 and WebKitGTK: one web view on the embedded page, the bridge, the
// folder picker and the event loop.

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/main_thread.hpp"
#include "shell/bridge.hpp"
#include "shell/picker_wait.hpp"
#include "shell/webkitgtk/page_queue.hpp"

namespace vesk::shell {

namespace fs = std::filesystem;

namespace {

// Gives back one reference, so a GObjectPtr must be handed a reference that the caller owns, not a
// borrowed one.
template <class T>
struct Unref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, Unref<T>>;

// --- folder picker ------------------------------------------------------------------------

// What the application handle shares with the window; outlives both.
struct WindowState {
  PickerWaits pickers_waiting;
  // Main thread only.
  GtkWidget* window = nullptr;
  // Stays 0 when the user closes the window; exit_application sets it just before it destroys the
  // window.
  int exit_code = 0;
  // Dialogs still waiting for a response. Each carries the reference its creation returned, which
  // on_picker_response gives up.
  std::vector<GtkFileChooserNative*> pickers;
};

// Belongs to the signal connection, which deletes it when its closure ends. Until then it keeps
// the state and the wait alive for the response.
struct OpenPicker {
  std::shared_ptr<WindowState> state;
  std::shared_ptr<PickerWait> wait;
};

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  assert(on_main_thread());
  auto* open = static_cast<OpenPicker*>(data);
  std::erase(open->state->pickers, GTK_FILE_CHOOSER_NATIVE(dialog));
  if (response != GTK_RESPONSE_ACCEPT) {
    // Cancelling is a successful answer without a path; a closed window, by contrast, is answered
    // as an error.
    open->wait->answer(std::nullopt);
  } else {
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    // A location without a local path, such as some remote ones, gives null here. The returned
    // string is the caller's to free.
    char* path = file ? g_file_get_path(file.get()) : nullptr;
    if (path) {
      open->wait->answer(std::optional<fs::path>(fs::path(path)));
      g_free(path);
    } else {
      open->wait->answer(fail(LauncherError::bare("the chosen folder is not on this computer")));
    }
  }
  // Drops the reference from gtk_file_chooser_native_new. The dialog may end with it and take the
  // connection's data along, so this comes last and open is not used afterwards.
  g_object_unref(dialog);
}

void show_picker(const std::shared_ptr<WindowState>& state,
                 const std::shared_ptr<PickerWait>& wait, const std::string& title) {
  assert(on_main_thread());
  // The window may have closed between the post and this call. If close() has already answered the
  // wait, this second answer is ignored.
  if (!state->window) {
    wait->answer(fail(WINDOW_CLOSED_TEXT));
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Without a portal this is GTK's own dialog, which opens on "Recent" where a folder
  // cannot be selected; the home folder is the neutral start.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
  // The closure's destroy function frees the OpenPicker, so on_picker_response must not delete it.
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_picker_response),
                        new OpenPicker{state, wait},
                        [](gpointer data, GClosure*) { delete static_cast<OpenPicker*>(data); },
                        GConnectFlags(0));
  state->pickers.push_back(chooser);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Both operations leave the window to the main thread: pick_folder blocks its worker until an
// answer comes, while exit_application posts and returns. The shared state lets either be called
// after the Shell is gone.
class WindowApp : public ShellApp {
 public:
  WindowApp(std::shared_ptr<WindowState> state,
            std::function<Result<fs::path>()> app_data_folder)
      : ShellApp(std::move(app_data_folder)), state_(std::move(state)) {}

  PickResult pick_folder(const std::string& title) override {
    // The thread that owns the default context runs the posted tasks. If it waited here,
    // show_picker could not run and the wait would not end.
    if (g_main_context_is_owner(g_main_context_default()))
      return fail(LauncherError::bare("the folder picker cannot wait on the window's thread"));
    return state_->pickers_waiting.wait([this, &title](std::shared_ptr<PickerWait> wait) {
      // The task takes copies of the title and the state, because close() can end the wait and let
      // pick_folder return before the task has run.
      post_to_main([state = state_, wait, title] { show_picker(state, wait, title); });
      return true;
    });
  }

  void exit_application(int code) override {
    post_to_main([state = state_, code] {
      // A later request, or one after the window has closed, finds no window and leaves the exit
      // code as it is.
      if (!state->window) return;
      state->exit_code = code;
      // Emits "destroy", and on_destroy then clears the pointers and ends the event loop.
      gtk_widget_destroy(state->window);
    });
  }

 private:
  std::shared_ptr<WindowState> state_;
};

// --- page requests ------------------------------------------------------------------------

struct SchemeData {
  // Not owned: the table must live as long as the scheme stays registered.
  const PageTable* pages;
  std::string policy;
};

// The request does not take over the error, so it is freed here.
void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers one request for the page's scheme: the origin is checked, the path resolved to a file
// and the file decompressed into a memory stream. Each way out finishes the request, with a
// response or with an error; a request left unfinished would keep the page waiting.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const SchemeData*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_page_uri(uri)) {
    fail_request(request, "not found");
    return;
  }
  // The path as it stands in the URI, still percent-encoded: the resolver decodes it.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  // A URI that does not parse gives an empty path, which the resolver answers with index.html.
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);

  const PageFile* file = resolve_page_request(*scheme->pages, path);
  if (!file) {
    fail_request(request, "not found");
    return;
  }
  auto bytes = decode_page_file(*file);
  if (!bytes) {
    fail_request(request, bytes.error().message());
    return;
  }
  // g_bytes_new copies the data, so the stream does not depend on the decoded string, which ends
  // with this function.
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  g_bytes_unref(body);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
  std::string type(content_type_for(file->path));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The policy governs a document, so only HTML carries it; the scripts, styles and images it
  // loads come under that document's policy.
  if (is_html_file(file->path))
    soup_message_headers_append(headers, "Content-Security-Policy", scheme->policy.c_str());
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- what the page may do -----------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to the
  // default handling.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A link, a script or a dropped file never replaces the page.
      if (uri && is_page_uri(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A request for a new window is dropped, not redirected into this one.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// Nothing on the page is meant to be saved: a download (from the context menu, say) would
// land in the user's download folder unasked.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// Connected to the window, whose own handler would pass the key on to the focused view. Returning
// TRUE stops the event before that happens.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    // The equals and underscore keys stand beside plus and minus because many layouts put each
    // pair on one key, told apart by Shift.
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
    // The keypad's 0 key reports this value while Num Lock is off.
    case GDK_KEY_KP_Insert:
      return TRUE;  // page zoom stays off
    default:
      return FALSE;
  }
}

// Scrolling with Ctrl held is the zoom gesture and stops here; plain scrolling goes on to the
// view.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}

// Drops from outside are the shell's: accepted and put aside, never seen by the page.
bool from_outside(GtkWidget* view, GdkDragContext* context) {
  // A drag from another program has no source widget in this one, so the call gives null, which
  // differs from view.
  return gtk_drag_get_source_widget(context) != view;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
  if (!from_outside(view, context)) return FALSE;
  // Setting a status and returning TRUE claims the position as a drop target, so that a release
  // there arrives as "drag-drop" and ends in on_drag_drop.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  if (!from_outside(view, context)) return FALSE;
  // Reports success without asking the source to delete its data, so a move from a file manager
  // leaves the file in place.
  gtk_drag_finish(context, TRUE, FALSE, time);
  return TRUE;
}

// This signal has no return value to claim it with, so stopping the emission is what keeps the
// view's own handler from running.
void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  if (from_outside(view, context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint,
                           GtkSelectionData*, guint, guint, gpointer) {
  if (from_outside(view, context)) g_signal_stop_emission_by_name(view, "drag-data-received");
}

// A web process that crashed leaves the window blank; a new one loads the page again. One
// that keeps dying at once is left alone rather than restarted without end.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // Comes before either return below: whatever ended the process, the items meant for its page are
  // void and the queue must not go on waiting for its script.
  static_cast<PageQueue*>(data)->page_gone();
  // The process was ended by a call of this program, not by a crash, so nothing is reloaded.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  using Clock = std::chrono::steady_clock;
  static Clock::time_point window_start;
  static int restarts = 0;
  auto now = Clock::now();
  // If a crash at 0 s opened the window, those at 1 s and 2 s still reload the page and one at 3 s
  // does not, as the fourth within the window. A crash more than 10 s after the opening one starts
  // a new window and a new count.
  if (now - window_start > std::chrono::seconds(10)) {
    window_start = now;
    restarts = 0;
  }
  if (++restarts > 3) return;
  webkit_web_view_load_uri(view, std::string(PAGE_START_URI).c_str());
}

}  // namespace

// --- the shell ----------------------------------------------------------------------------

struct Shell::Impl {
  ShellContext context;
  // Shared because channels, pending answers and scheduled flushes may still hold it after the
  // window and this object are gone.
  std::shared_ptr<PageQueue> queue = std::make_shared<PageQueue>();
  std::shared_ptr<WindowState> state = std::make_shared<WindowState>();
  std::shared_ptr<WindowApp> app;
  // Read on the main thread when a message arrives. While it is empty, calls are refused as not
  // found.
  CallHandler handler;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitUserContentManager> content;
  WebKitWebView* view = nullptr;  // owned by the window
  // True only around gtk_main, so on_destroy does not try to quit a loop that is not running.
  bool running = false;

  ~Impl();
  Status create();
  Status create_web_context();
  Status create_bridge();
  void create_window();
  void set_window_icons();
  Status create_view();
  void on_message(const std::string& text);

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
};

// Must run on the main thread, since attach asserts it. The queue lets go of the view before the
// window destroys it, and the handlers bound to this object are disconnected first so that none
// runs on a half-destroyed Impl.
Shell::Impl::~Impl() {
  queue->attach(nullptr);
  if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
  if (state->window) {
    g_signal_handlers_disconnect_by_data(state->window, this);
    gtk_widget_destroy(state->window);
    // on_destroy was disconnected above and does not clear this, yet tasks already posted still
    // test it through the shared state.
    state->window = nullptr;
  }
  // The dialogs have no parent window to close with, so those left open are hidden one by one.
  for (GtkFileChooserNative* picker : state->pickers)
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(picker));
  state->pickers.clear();
  // Releases workers still blocked in pick_folder. If on_destroy has already closed the waits, the
  // repeated answers are ignored.
  state->pickers_waiting.close();
}

// Runs when the window is destroyed while this object lives, by the user or by exit_application.
// The view ends with its window, so both pointers are cleared and the queue is detached before
// anything else can use them.
void Shell::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->state->window = nullptr;
  impl->view = nullptr;
  impl->queue->attach(nullptr);
  impl->state->pickers_waiting.close();
  if (impl->running) gtk_main_quit();
}

void Shell::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
  // Borrowed from the result, so it is not released here, unlike the text made from it below.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  static_cast<Impl*>(data)->on_message(message);
}

void Shell::Impl::on_message(const std::string& text) {
  // The callback holds the queue and not this object, because an answer may come from another
  // thread after the Impl is gone.
  dispatch_bridge_message(text, handler, [queue = queue](PageItem item) {
    queue->post(std::move(item));
  });
}

// The order matters: create_view needs the web context, the content manager and the window from
// the steps before it, and the page loads last, once the handlers and the queue are in place. A
// failed step returns at once and leaves the clean-up to ~Impl.
Status Shell::Impl::create() {
  assert(on_main_thread());
  // Unlike gtk_init, this returns FALSE when no display opens and does not end the program, so the
  // caller gets an error to show.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (!name) name = g_getenv("DISPLAY");
    return fail(LauncherError::bare(std::string("cannot open display: ") +
                                    (name && *name ? name : "(none)")));
  }
  g_set_application_name(context.window.title.c_str());
  if (auto made = create_web_context(); !made) return made;
  if (auto made = create_bridge(); !made) return made;
  create_window();
  set_window_icons();
  if (auto made = create_view(); !made) return made;
  webkit_web_view_load_uri(view, std::string(PAGE_START_URI).c_str());
  return {};
}

// Where the page comes from, and where its data live.
Status Shell::Impl::create_web_context() {
  // Website data on disk below the application data folder, so localStorage persists.
  WebKitWebsiteDataManager* data_manager = nullptr;
  // A missing or failing folder function does not stop start-up; the data manager then uses
  // WebKit's default directories.
  if (auto folder = context.app_data_folder ? context.app_data_folder()
                                            : Result<fs::path>(fail(LauncherError::bare("")))) {
    fs::path base = *folder / "webview";
    std::string data_dir = (base / "data").string();
    std::string cache_dir = (base / "cache").string();
    data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                   "base-cache-directory", cache_dir.c_str(),
                                                   nullptr);
  } else {
    data_manager = webkit_website_data_manager_new(nullptr, nullptr);
  }
  web_context.reset(webkit_web_context_new_with_website_data_manager(data_manager));
  // The web context holds its own reference to the data manager.
  g_object_unref(data_manager);
  if (!web_context) return fail(LauncherError::bare("the web view could not be created"));
  // This model keeps caching to a minimum; the page's files are in the executable anyway.
  webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(web_context.get(), "download-started", G_CALLBACK(on_download_started),
                   nullptr);

  std::string scheme(PAGE_SCHEME);
  // WebKit then treats the scheme like https where it asks for a secure origin. It has to be set
  // before the page loads.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context.get()), scheme.c_str());
  // The SchemeData belongs to the registration and is deleted through the last function. It copies
  // the policy but only points to the page table.
  webkit_web_context_register_uri_scheme(
      web_context.get(), scheme.c_str(), on_page_request,
      new SchemeData{context.pages, context.content_security_policy},
      [](gpointer data) { delete static_cast<SchemeData*>(data); });
  return {};
}

// The bridge script in every document of the page's origin, and the calls it posts.
Status Shell::Impl::create_bridge() {
  content.reset(webkit_user_content_manager_new());
  // The part after "::" limits the signal to messages for this one handler name. It is connected
  // before the name is registered so that no early message is missed.
  std::string signal = "script-message-received::" + std::string(BRIDGE_HANDLER);
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(&Impl::on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content.get(),
                                                                   BRIDGE_HANDLER.data()))
    return fail(LauncherError::bare("the page bridge could not be registered"));
  std::string origin_pattern = std::string(PAGE_START_URI) + "*";
  const char* allow[] = {origin_pattern.c_str(), nullptr};
  // Injected at document start, so the bridge exists before the page's own scripts run, and only
  // in the top frame. The text is passed as a C string and relies on its closing NUL.
  WebKitUserScript* bridge = webkit_user_script_new(
      BRIDGE_SCRIPT.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);
  return {};
}

// The window's title, size, limits and colour.
void Shell::Impl::create_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Stored at once, so that ~Impl destroys the window if a later step fails.
  state->window = window;
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  const WindowSettings& look = context.window;
  gtk_window_set_title(GTK_WINDOW(window), look.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), look.width, look.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry limits{};
  limits.min_width = look.min_width;
  limits.min_height = look.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);

  // The window's own colour shows until the web view has painted, so it is the page's.
  char css[64];
  // The padding to six digits matters: 0x08131E must become #08131E, since #8131E is no valid
  // colour. With the mask the text is 37 characters long and fits the buffer.
  std::snprintf(css, sizeof css, "window { background-color: #%06X; }",
                static_cast<unsigned>(look.background & 0xFFFFFF));
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  // The style context keeps its own reference to the provider, and the rule applies to this
  // window's context alone.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// An icon that does not load leaves the window without it; start-up goes on.
void Shell::Impl::set_window_icons() {
  if (!context.icons) return;
  GList* icons = nullptr;
  for (const PageFile& file : context.icons->files) {
    auto png = decode_page_file(file);
    if (!png) continue;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
    // Closed even when the write failed, because a loader must be closed before its last reference
    // goes.
    bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    // The pixbuf belongs to the loader, which ends with this round of the loop, so the list takes
    // a reference of its own.
    if (pixbuf) icons = g_list_append(icons, g_object_ref(pixbuf));
  }
  if (icons) gtk_window_set_icon_list(GTK_WINDOW(state->window), icons);
  // The window keeps its own references, so the list and those it holds are released here; a null
  // list is fine.
  g_list_free_full(icons, g_object_unref);
}

// The web view in the window, and what the page may not do in it.
Status Shell::Impl::create_view() {
  GObjectPtr<WebKitSettings> web_settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(web_settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings.get(), FALSE);
  // The web context and the content manager can be set only while the view is constructed, so both
  // must exist by now.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                      "user-content-manager", content.get(), "settings",
                                      web_settings.get(), nullptr));
  if (!view) return fail(LauncherError::bare("the web view could not be created"));
  const std::uint32_t colour = context.window.background;
  // Each byte becomes a share of 255: 0x08131E gives 8/255, 19/255 and 30/255, about 0.03, 0.07
  // and 0.12.
  GdkRGBA background{((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                     (colour & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // The handler receives a plain pointer, so the queue must outlive the view. It does, because
  // ~Impl destroys the window in its body, before the members are released.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   queue.get());
  g_signal_connect(state->window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  // The window takes over the view's floating reference here, which is why view is a plain pointer
  // that nobody releases.
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(view));
  // Has to come before the page loads: a flush without a view throws its items away.
  queue->attach(view);
  return {};
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its complete type, which the header only declares.
Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::build(ShellContext context) {
  if (!context.pages) return fail(LauncherError::bare("the shell has no page files"));
  auto impl = std::make_unique<Impl>();
  impl->context = std::move(context);
  // Reads the folder function from impl->context, so it must follow the move into it.
  impl->app = std::make_shared<WindowApp>(impl->state, impl->context.app_data_folder);
  // On failure impl goes out of scope, and ~Impl takes down whatever create() had already made.
  if (auto created = impl->create(); !created) return fail(created.error());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

std::shared_ptr<AppHandle> Shell::app() const { return impl_->app; }

// The resolver and its channels hold only the queue, so they can outlive the Shell; what they post
// after the view is detached is dropped at the next flush.
ChannelResolver Shell::channel_resolver() const {
  return [queue = impl_->queue](const nlohmann::json& value) {
    return resolve_page_channel(value, [queue](PageItem item) { queue->post(std::move(item)); });
  };
}

// Not guarded by a lock, while on_message reads the handler on the main thread; this is why it has
// to be set before run().
void Shell::set_call_handler(CallHandler handler) { impl_->handler = std::move(handler); }

int Shell::run() {
  assert(on_main_thread());
  // With the window already destroyed, on_destroy has had its turn and nothing would be left to
  // end the loop.
  if (!impl_->state->window) return impl_->state->exit_code;
  gtk_widget_show_all(impl_->state->window);
  impl_->running = true;
  // Blocks until on_destroy calls gtk_main_quit. The exit code is in the shared state, so it can
  // still be read after the window is gone.
  gtk_main();
  impl_->running = false;
  return impl_->state->exit_code;
}

}  // namespace vesk::shell
