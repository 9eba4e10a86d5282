// The window on Win32 and the web view runtime installed on the system: one web view on the
// embedded page, the bridge, the folder picker and the message loop.

#include "shell/shell.hpp"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <atomic>
#include <future>
#include <mutex>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/picker_wait.hpp"
#include "shell/webview2/runtime.hpp"
#include "shell/webview2/text.hpp"
#include "shell/webview2/webview2_abi.hpp"

namespace vesk::shell {

namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;
using namespace vesk::webview2;

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"OrvelVeskLauncherWindow";
// Posting hands ownership of the function to the message; window_procedure deletes it after
// running it.
constexpr UINT WM_VESK_TASK = WM_APP + 1;  // lParam: a std::function<void()> to run
constexpr int APPLICATION_ICON = 32512;

// A completion or event handler of the runtime around a function.
template <class Interface, const GUID& Iid, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}

  // Answers to IUnknown and to the one interface it implements, and a successful query adds a
  // reference that the caller must release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == Iid) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the members are gone once the object has deleted
    // itself.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  // Starts at one for the creator. make_handler passes that reference to a ComPtr with Attach,
  // which adds none; an ordinary assignment would leave the count one too high and the handler
  // would not be freed.
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> function_;
};

// type_identity_t keeps the parameter out of template deduction, so a lambda converts to the
// std::function while Args come from the explicit template arguments alone.
template <class Interface, const GUID& Iid, class... Args>
ComPtr<Interface> make_handler(std::type_identity_t<std::function<HRESULT(Args...)>> function) {
  ComPtr<Interface> handler;
  handler.Attach(new Handler<Interface, Iid, Args...>(std::move(function)));
  return handler;
}

LauncherError failed(const std::string& what, HRESULT result) {
  return LauncherError::bare(what + ": " + describe_hresult(result));
}

// --- folder picker ------------------------------------------------------------------------

PickResult show_picker(const std::string& title) {
  // Runs on the window thread as a task posted by pick_folder, since the dialog needs a thread
  // where COM is started as a single-threaded apartment. Show pumps messages itself, so the window
  // keeps responding while the dialog is open.
  ComPtr<IFileOpenDialog> dialog;
  HRESULT result = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(&dialog));
  if (FAILED(result)) return fail(failed("the folder picker could not be created", result));
  // The dialog's default options are read first and added to, because SetOptions replaces the
  // whole set.
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(wide(title).c_str());
  // No owner: the launcher's picker starts nowhere in particular and belongs to no window.
  result = dialog->Show(nullptr);
  // Cancelling is a successful answer with no folder in it, kept apart from the failures below.
  if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<fs::path>();
  if (FAILED(result)) return fail(failed("the folder picker failed", result));
  ComPtr<IShellItem> item;
  result = dialog->GetResult(&item);
  if (FAILED(result)) return fail(failed("the folder picker gave no folder", result));
  PWSTR path = nullptr;
  result = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  // An item can be picked and still have no file system path, so this is checked separately from
  // the dialog's own result.
  if (FAILED(result) || !path) {
    CoTaskMemFree(path);
    return fail(LauncherError::bare("the chosen folder is not on this computer"));
  }
  fs::path chosen(path);
  CoTaskMemFree(path);
  return std::optional<fs::path>(std::move(chosen));
}

// What the application handle and the page's messages share with the window; outlives both.
struct WindowState {
  // Guards window, pending and flush_posted, which the window thread shares with callers on other
  // threads.
  std::mutex mutex;
  HWND window = nullptr;  // null once the window is gone
  PickerWaits pickers_waiting;
  std::vector<PageItem> pending;  // for the page, in order
  // True while a flush task waits in the message queue, so that further items join it and post no
  // message of their own.
  bool flush_posted = false;
  DWORD thread = 0;
  // Window thread only.
  int exit_code = 0;
  // A plain pointer beside the shell's ComPtr: create_view sets it and on_destroyed clears it
  // before the shell lets the view go.
  ICoreWebView2* view = nullptr;  // owned by the shell

  // Any thread: queues an item for the page; the flush runs as a task of the window
  // thread, after everything posted before it.
  void post_page(PageItem item);

  // Runs task on the window thread; false when the window is gone.
  bool post(std::function<void()> task) {
    // Held across both the check and the post, so on_destroyed cannot clear the window between
    // them.
    std::lock_guard lock(mutex);
    if (!window) return false;
    // A message carries just a pointer, so the task moves to the heap. Once PostMessageW succeeds
    // the window procedure owns it; when posting fails it is deleted here.
    auto* owned = new std::function<void()>(std::move(task));
    if (!PostMessageW(window, WM_VESK_TASK, 0, reinterpret_cast<LPARAM>(owned))) {
      delete owned;
      return false;
    }
    return true;
  }
};

class WindowApp : public ShellApp {
 public:
  WindowApp(std::shared_ptr<WindowState> state,
            std::function<Result<fs::path>()> app_data_folder)
      : ShellApp(std::move(app_data_folder)), state_(std::move(state)) {}

  PickResult pick_folder(const std::string& title) override {
    // The picker runs as a task of the window's message loop. If that thread itself waited for the
    // answer, the loop could not run the task and the wait would not end.
    if (GetCurrentThreadId() == state_->thread)
      return fail(LauncherError::bare("the folder picker cannot wait on the window's thread"));
    return state_->pickers_waiting.wait([this, &title](std::shared_ptr<PickerWait> wait) {
      // The task holds its own copies of wait and title, so it does not depend on the caller's
      // stack when it runs later.
      return state_->post([wait, title] { wait->answer(show_picker(title)); });
    });
  }

  void exit_application(int code) override {
    // Going through the queue lets DestroyWindow run on the thread that created the window, as
    // Win32 requires, and lets a page flush queued earlier go out first. The task shares ownership
    // of the state, which therefore outlives the window it destroys.
    state_->post([state = state_, code] {
      HWND window = state->window;
      if (!window) return;
      // Stored before DestroyWindow, which sends WM_DESTROY before it returns; that handler reads
      // the code for its quit message.
      state->exit_code = code;
      DestroyWindow(window);
    });
  }

 private:
  std::shared_ptr<WindowState> state_;
};

// Batches what is posted while the window thread is busy: if three items arrive before the flush
// runs, the first posts a task, the other two are just appended, and the page gets one message
// holding all three in order. Items posted after the window is gone are dropped.
void WindowState::post_page(PageItem item) {
  std::lock_guard lock(mutex);
  if (!window) return;
  pending.push_back(std::move(item));
  if (flush_posted) return;
  auto* owned = new std::function<void()>([this] {
    std::vector<PageItem> items;
    {
      // The flag is cleared under the same lock that empties the queue, so an item added
      // afterwards posts a new flush. The lock is released before the web view is called, so other
      // threads can go on queuing meanwhile.
      std::lock_guard lock(mutex);
      flush_posted = false;
      items.swap(pending);
    }
    // One message for all of them: the runtime delivers messages in the order posted.
    if (!items.empty() && view) view->PostWebMessageAsString(wide(delivery_json(items)).c_str());
  });
  // When posting fails the flag stays false and the item stays in pending, so the next call tries
  // again and sends both.
  if (PostMessageW(window, WM_VESK_TASK, 0, reinterpret_cast<LPARAM>(owned)))
    flush_posted = true;
  else
    delete owned;
}

// Windows counts 96 dpi as 100 percent: 800 logical units at 144 dpi become 1200 pixels. MulDiv
// rounds to the nearest pixel and uses a 64-bit intermediate.
int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

// The outer size of a window whose client area has this logical size.
SIZE window_size_for_client(int width, int height, UINT dpi, DWORD style, DWORD ex_style) {
  RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
  // Grows the rectangle outwards by the frame and caption for this dpi, so left and top usually
  // turn negative; the size is therefore taken from the differences. FALSE says that the window
  // has no menu bar.
  AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

// --- the shell ----------------------------------------------------------------------------

struct Shell::Impl {
  ShellContext context;
  std::shared_ptr<WindowState> state = std::make_shared<WindowState>();
  std::shared_ptr<WindowApp> app;
  CallHandler handler;
  HWND window = nullptr;
  DWORD style = WS_OVERLAPPEDWINDOW;
  DWORD ex_style = 0;
  HBRUSH background = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  // Set after CoInitializeEx succeeds, so that the destructor balances it exactly once and leaves
  // COM alone when starting it failed.
  bool com_started = false;
  // True only inside the loop of run(). WM_DESTROY looks at it to decide whether there is a loop
  // to end.
  bool running = false;

  ~Impl();
  Status create();
  Status create_window();
  Status create_view();
  Status configure_view();
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void fit_view();
  void on_destroyed();

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam);
};

// Also cleans up after a build that stopped halfway, so each part is checked before it is
// released. It must run on the thread that built the shell, because windows and COM apartments
// belong to their thread.
Shell::Impl::~Impl() {
  if (window) {
    // With the pointer cleared, the WM_DESTROY sent by the next call finds no Impl and does
    // nothing; on_destroyed is then called once from here.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    on_destroyed();
  }
  // The members would otherwise release their interfaces after this body, when CoUninitialize has
  // already run.
  view.Reset();
  controller.Reset();
  environment.Reset();
  if (background) DeleteObject(background);
  if (com_started) CoUninitialize();
}

// Reached from WM_DESTROY when the window closes, or from the destructor when the shell goes
// first. After the locked block post() returns false and post_page drops its items, so nothing
// more is queued for this window.
void Shell::Impl::on_destroyed() {
  {
    std::lock_guard lock(state->mutex);
    state->window = nullptr;
    state->pending.clear();
    state->view = nullptr;
  }
  state->pickers_waiting.close();
  if (controller) controller->Close();
  // Tells the destructor that the window has already been torn down, and makes run() return at
  // once if it is called later.
  window = nullptr;
}

void Shell::Impl::fit_view() {
  // WM_SIZE can arrive while create_view is still waiting for the controller, so there may be
  // nothing to resize yet; configure_view calls this again before it opens the page.
  if (!controller || !window) return;
  RECT client{};
  GetClientRect(window, &client);
  controller->put_Bounds(client);
}

LRESULT CALLBACK Shell::Impl::window_procedure(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  // Null until create_window stores the pointer, so the messages sent during CreateWindowExW
  // itself are handled without the shell. The destructor sets it back to null.
  auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_VESK_TASK: {
      // Takes back the ownership given up by post() or post_page, so the function is freed when
      // this case is left.
      std::unique_ptr<std::function<void()>> task(
          reinterpret_cast<std::function<void()>*>(lparam));
      if (task && *task) (*task)();
      return 0;
    }
    case WM_GETMINMAXINFO:
      if (impl) {
        // The limit is on the client area: the frame comes on top of it.
        SIZE least = window_size_for_client(impl->context.window.min_width,
                                            impl->context.window.min_height,
                                            GetDpiForWindow(window), impl->style, impl->ex_style);
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // Windows expects the outer size here. With a minimum of 800 by 600 at 144 dpi, the limit
        // is 1200 by 900 pixels plus the frame. The dpi is the window's own, so the limit follows
        // it between screens.
        info->ptMinTrackSize = {least.cx, least.cy};
        return 0;
      }
      break;
    case WM_SIZE:
      if (impl) impl->fit_view();
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // Windows suggests a rectangle that keeps the window's logical size at the new dpi. Taking
      // it changes the size in pixels, and the resulting WM_SIZE fits the web view again.
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      if (impl) {
        impl->on_destroyed();
        // The code is the one stored by exit_application, or 0 when the user closed the window.
        // Without a running loop no quit message is posted, as it would stay in the thread's queue
        // for a later loop.
        if (impl->running) PostQuitMessage(impl->state->exit_code);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

Status Shell::Impl::create_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  const WindowSettings& look = context.window;
  // The setting holds red in its high byte and COLORREF holds it in the low one, so the channels
  // are taken apart: 0x112233 becomes RGB(0x11, 0x22, 0x33), stored as 0x00332211.
  COLORREF colour = RGB((look.background >> 16) & 0xFF, (look.background >> 8) & 0xFF,
                        look.background & 0xFF);
  // The window's own colour shows until the web view has painted, so it is the page's.
  background = CreateSolidBrush(colour);

  // The executable's icon at the system's sizes; a window without it still starts.
  int large = GetSystemMetrics(SM_CXICON);
  int small = GetSystemMetrics(SM_CXSMICON);
  // Gives null when the executable has no such icon. The class accepts that, and the WM_SETICON
  // calls below are skipped.
  auto icon = [instance](int size) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(APPLICATION_ICON),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  };
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Impl::window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = background;
  window_class.hIcon = icon(large > 0 ? large : 32);
  window_class.hIconSm = icon(small > 0 ? small : 16);
  window_class.lpszClassName = WINDOW_CLASS;
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail(failed("the window class could not be registered",
                       HRESULT_FROM_WIN32(GetLastError())));

  // Centred on the primary screen's work area at the page's size.
  UINT dpi = GetDpiForSystem();
  SIZE size = window_size_for_client(look.width, look.height, dpi, style, ex_style);
  // The whole primary screen is the starting value, kept if the work area cannot be read.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // On a work area from 0 to 1920, a window 1000 pixels wide starts at 460. Adding work.left and
  // work.top accounts for a taskbar docked at the left or top.
  int x = work.left + ((work.right - work.left) - size.cx) / 2;
  int y = work.top + ((work.bottom - work.top) - size.cy) / 2;

  // The style has no WS_VISIBLE, so the window stays hidden through the rest of the build until
  // run() shows it.
  window = CreateWindowExW(ex_style, WINDOW_CLASS, wide(look.title).c_str(), style, x, y,
                           size.cx, size.cy, nullptr, nullptr, instance, nullptr);
  if (!window)
    return fail(failed("the window could not be created", HRESULT_FROM_WIN32(GetLastError())));
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  if (window_class.hIcon)
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(window_class.hIcon));
  if (window_class.hIconSm)
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(window_class.hIconSm));
  {
    // From here on other threads can post tasks. The thread id is stored together with the window,
    // for pick_folder to recognise a call from this thread.
    std::lock_guard lock(state->mutex);
    state->window = window;
    state->thread = GetCurrentThreadId();
  }
  return {};
}

// Two asynchronous steps are chained: the environment's handler starts the controller, and the
// controller's handler ends the wait. Either may instead record an error and set done, so a
// failure in the first step does not leave the loop waiting for the second.
Status Shell::Impl::create_view() {
  fs::path data;
  if (context.app_data_folder) {
    if (auto folder = context.app_data_folder()) data = *folder / "webview";
  }
  // Both steps finish on this thread's message loop; wait for them here, so that a web view
  // that cannot be made fails the shell's build rather than leaving an empty window.
  std::optional<LauncherError> error;
  bool done = false;
  auto on_controller = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    IID_ControllerCompletedHandler, HRESULT,
                                    ICoreWebView2Controller*>(
      [this, &error, &done](HRESULT result, ICoreWebView2Controller* made) -> HRESULT {
        // Success without an object counts as a failure too and is reported as E_FAIL, since the
        // result itself would read as success.
        if (FAILED(result) || !made)
          error = failed("the web view could not be created", FAILED(result) ? result : E_FAIL);
        else
          controller = made;
        done = true;
        return S_OK;
      });
  auto on_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     IID_EnvironmentCompletedHandler, HRESULT,
                                     ICoreWebView2Environment*>(
      [this, &error, &done, on_controller](HRESULT result,
                                           ICoreWebView2Environment* made) -> HRESULT {
        if (FAILED(result) || !made) {
          error = failed("the web view runtime could not be started",
                         FAILED(result) ? result : E_FAIL);
          done = true;
          return S_OK;
        }
        // The argument is borrowed for the length of the call; assigning it to the ComPtr adds the
        // reference that keeps it alive.
        environment = made;
        HRESULT started = environment->CreateCoreWebView2Controller(window, on_controller.Get());
        if (FAILED(started)) {
          error = failed("the web view could not be created", started);
          done = true;
        }
        return S_OK;
      });
  if (auto started = create_environment(data, on_environment.Get()); !started)
    return fail(started.error());
  MSG message;
  // This is a full message loop, so window messages and posted tasks are also handled while it
  // waits. GetMessageW gives 0 for a quit message and -1 for an error; both leave done false,
  // which is reported below.
  while (!done && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (error) return fail(*error);
  if (!done) return fail(LauncherError::bare("the web view could not be created"));
  HRESULT result = controller->get_CoreWebView2(&view);
  if (FAILED(result) || !view) return fail(failed("the web view could not be created", result));
  // Page items can be delivered from now on: the flush in post_page sends nothing while this is
  // null.
  state->view = view.Get();
  return {};
}

// The handlers, the request filter and the bridge script are all in place before Navigate at the
// end, because the first document already needs them: its files come from serve and its scripts
// expect the bridge.
Status Shell::Impl::configure_view() {
  const WindowSettings& look = context.window;
  // Newer controller interfaces are asked for and skipped when the installed runtime does not
  // offer them, so an older one still starts, without the matching setting. The same goes for
  // Controller4 below.
  ComPtr<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2, &controller2)))
    controller2->put_DefaultBackgroundColor(
        {255, static_cast<BYTE>((look.background >> 16) & 0xFF),
         static_cast<BYTE>((look.background >> 8) & 0xFF),
         static_cast<BYTE>(look.background & 0xFF)});
  // Files dropped on the window stay the shell's: the page never sees them, and a dropped
  // file never replaces the page.
  ComPtr<ICoreWebView2Controller4> controller4;
  if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller4, &controller4)))
    controller4->put_AllowExternalDrop(FALSE);

  ComPtr<ICoreWebView2Settings> settings;
  HRESULT result = view->get_Settings(&settings);
  if (FAILED(result) || !settings)
    return fail(failed("the web view settings could not be read", result));
  settings->put_IsScriptEnabled(TRUE);
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);  // page zoom by Ctrl and keys or wheel stays off
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);

  // Each registration overwrites the token. It is needed only to remove a handler, and these stay
  // for the life of the view.
  EventToken token{};
  // A link, a script or a dropped file never replaces the page, nor loads into a frame.
  auto on_navigation = make_handler<ICoreWebView2NavigationStartingEventHandler,
                                    IID_NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        if (!is_page_uri(take_co_string(uri), RUNTIME_PAGE_ORIGIN)) args->put_Cancel(TRUE);
        return S_OK;
      });
  view->add_NavigationStarting(on_navigation.Get(), &token);
  // The same handler checks frames, which the event above does not cover.
  view->add_FrameNavigationStarting(on_navigation.Get(), &token);
  // Handled without a window of ours: the page's window.open() gets nothing.
  auto on_new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                                    IID_NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        args->put_Handled(TRUE);
        return S_OK;
      });
  view->add_NewWindowRequested(on_new_window.Get(), &token);

  auto on_request = make_handler<ICoreWebView2WebResourceRequestedEventHandler,
                                 IID_WebResourceRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebResourceRequestedEventArgs*>(
      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
        serve(args);
        return S_OK;
      });
  view->add_WebResourceRequested(on_request.Get(), &token);
  // The runtime raises the event only for addresses that match a filter; without this line serve
  // would not be called for the page's files.
  result = view->AddWebResourceRequestedFilter(
      wide(std::string(RUNTIME_PAGE_ORIGIN) + "/*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(result)) return fail(failed("the page files could not be served", result));

  auto on_message = make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>(
      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        LPWSTR source = nullptr;
        args->get_Source(&source);
        // The sender's address is checked for each message, so a document from another origin
        // cannot reach the call handler.
        if (!is_page_uri(take_co_string(source), RUNTIME_PAGE_ORIGIN)) return S_OK;
        LPWSTR text = nullptr;
        if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;  // not from the bridge
        // The reply function holds the shared state and not the shell, so an answer that comes
        // after the window has closed ends in post_page, which drops it.
        dispatch_bridge_message(take_co_string(text), handler,
                                [state = state](PageItem item) { state->post_page(std::move(item)); });
        return S_OK;
      });
  view->add_WebMessageReceived(on_message.Get(), &token);

  // Before any script of the page's documents: window.vesk.
  auto on_script = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                IID_AddScriptCompletedHandler, HRESULT, LPCWSTR>(
      [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });
  result = view->AddScriptToExecuteOnDocumentCreated(wide(BRIDGE_SCRIPT).c_str(), on_script.Get());
  if (FAILED(result)) return fail(failed("the page bridge could not be registered", result));

  fit_view();
  result = view->Navigate(wide(RUNTIME_PAGE_START_URI).c_str());
  if (FAILED(result)) return fail(failed("the page could not be opened", result));
  return {};
}

// Starts from an empty 404 and turns it into a 200 only when the address belongs to the page,
// names a known file and that file decodes. The 404 is sent as a response too, since a request
// left without one would go on to the network.
void Shell::Impl::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request)) || !request) return;
  LPWSTR uri_text = nullptr;
  request->get_Uri(&uri_text);
  std::string uri = take_co_string(uri_text);

  int status = 404;
  const wchar_t* reason = L"Not Found";
  std::string body;
  std::string headers;
  if (is_page_uri(uri, RUNTIME_PAGE_ORIGIN)) {
    if (const PageFile* file = resolve_page_request(*context.pages,
                                                    page_uri_path(uri, RUNTIME_PAGE_ORIGIN))) {
      if (auto bytes = decode_page_file(*file)) {
        status = 200;
        reason = L"OK";
        body = std::move(*bytes);
        headers = "Content-Type: " + std::string(content_type_for(file->path));
        // The policy applies to a document as a whole, so it goes with HTML files and not with
        // scripts, styles or images.
        if (is_html_file(file->path))
          headers += "\r\nContent-Security-Policy: " + context.content_security_policy;
      }
    }
  }
  ComPtr<IStream> stream;
  // SHCreateMemStream copies the bytes, so the stream does not depend on body after this function
  // returns. Attach takes over the reference it came with.
  stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                  static_cast<UINT>(body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment->CreateWebResourceResponse(stream.Get(), status, reason,
                                                       wide(headers).c_str(), &response)))
    args->put_Response(response.Get());
}

// The order matters: the web view needs a COM apartment and a parent window, and configure_view
// needs the finished view. A failed step returns at once and leaves the cleanup to the destructor
// of Impl.
Status Shell::Impl::create() {
  HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(result)) return fail(failed("COM could not be started", result));
  com_started = true;
  if (auto made = create_window(); !made) return made;
  if (auto made = create_view(); !made) return made;
  return configure_view();
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

// Must be called on the thread that will later call run(), since the window and the web view are
// tied to it. The page files are checked here because serve uses the pointer without a check of
// its own.
Result<std::unique_ptr<Shell>> Shell::build(ShellContext context) {
  if (!context.pages) return fail(LauncherError::bare("the shell has no page files"));
  auto impl = std::make_unique<Impl>();
  impl->context = std::move(context);
  impl->app = std::make_shared<WindowApp>(impl->state, impl->context.app_data_folder);
  if (auto created = impl->create(); !created) return fail(created.error());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

std::shared_ptr<AppHandle> Shell::app() const { return impl_->app; }

// The resolver holds the shared state, not the shell, so it may be kept longer than the shell;
// items sent through it after the window is gone are dropped.
ChannelResolver Shell::channel_resolver() const {
  return [state = impl_->state](const nlohmann::json& value) {
    return resolve_page_channel(value,
                                [state](PageItem item) { state->post_page(std::move(item)); });
  };
}

// The message handler reads this on the window thread without a lock, so it should be set from
// that thread, before run() starts handling the page's messages.
void Shell::set_call_handler(CallHandler handler) { impl_->handler = std::move(handler); }

int Shell::run() {
  Impl& impl = *impl_;
  // The window may already have been destroyed, for instance by an exit_application task handled
  // while the web view was being created. The stored code is returned without starting a loop that
  // no quit message would end.
  if (!impl.window) return impl.state->exit_code;
  ShowWindow(impl.window, SW_SHOWNORMAL);
  UpdateWindow(impl.window);
  if (impl.controller) impl.controller->put_IsVisible(TRUE);
  impl.running = true;
  MSG message;
  // Ends when WM_DESTROY posts the quit message. By then on_destroyed has closed the controller
  // and cleared the window, and the exit code is read from the state.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  impl.running = false;
  return impl.state->exit_code;
}

}  // namespace vesk::shell
