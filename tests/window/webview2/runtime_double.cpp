// A stand-in for the web view runtime's embedded-browser library, for the window tests under
// Wine: the same entry point and interfaces over a page that the test scripts. It renders
// nothing of the page; its child window shows what happened as text.
//
// Environment of the process that loads it:
//   VESK_DOUBLE_LOG      file it appends one JSON record per event to
//   VESK_DOUBLE_CONTROL  file of JSON lines it follows: what the page does next
//   VESK_DOUBLE_FAIL     "environment" or "controller": that step fails
//
// Records: {"event":"environment","userDataFolder":…}, {"event":"controller","bigIcon":…},
// {"event":"script","text":…},
// {"event":"settings",…}, {"event":"background",…}, {"event":"drop","allowed":…},
// {"event":"bounds",…}, {"event":"navigate","uri":…,"refused":…},
// {"event":"response","uri":…,"status":…,"headers":{…},"size":…},
// {"event":"message","text":…}, {"event":"new-window","uri":…,"handled":…}, {"event":"close"}.
// Control lines: {"navigate":URI} (as a link would), {"request":URI} (as the page's own
// loads would), {"post":TEXT} (what the bridge posts), {"open":URI} (window.open).

#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/webview2/text.hpp"
#include "shell/webview2/webview2_abi.hpp"

using namespace vesk::webview2;
using nlohmann::json;

namespace {

std::string env(const char* name) {
  char buffer[4096];
  DWORD size = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  // The call returns 0 for an unset variable and the needed size for a value that does not fit, so
  // both come out as an empty string.
  return size > 0 && size < sizeof buffer ? std::string(buffer, size) : std::string();
}

// Guards the list below as well as the log file; the window procedure takes it too while it copies
// the lines to paint.
std::mutex log_mutex;
std::vector<std::string> shown;  // what the child window paints

// The file is opened and closed for each event, so a record can be read by the test as soon as
// this returns. The rest shortens the event to a line for the window: a settings event named zoom
// with the value true becomes "settings zoom=true".
void record(const json& event) {
  std::lock_guard lock(log_mutex);
  std::string path = env("VESK_DOUBLE_LOG");
  if (!path.empty()) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << event.dump() << '\n';
  }
  std::string line = event.value("event", std::string("?"));
  if (event.contains("name")) line += " " + event["name"].get<std::string>() + "=" + event["value"].dump();
  if (event.contains("rgb")) line += " #" + event["rgb"].get<std::string>();
  if (event.contains("allowed")) line += event["allowed"].get<bool>() ? " allowed" : " refused";
  if (event.contains("uri")) line += " " + event["uri"].get<std::string>();
  // The line is still the bare event name at this point for a message, so the comparison lets
  // message texts through and keeps the long script text out of the window.
  if (event.contains("text") && line == "message") line += " " + event["text"].get<std::string>();
  if (event.contains("status")) line += " " + std::to_string(event["status"].get<int>());
  shown.push_back(line);
  // One line comes in per call, so dropping one is enough to hold the list at 30.
  if (shown.size() > 30) shown.erase(shown.begin());
}

// COM strings handed to a caller must come from CoTaskMemAlloc, because the caller frees them with
// CoTaskMemFree. The extra character is for the terminator: "ab" takes three wide characters.
LPWSTR co_string(const std::string& text) {
  std::wstring w = wide(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = L'\0';
  return out;
}

// Runs a function later from the loading thread's message loop, as the runtime calls back.
std::map<UINT_PTR, std::function<void()>> later_tasks;
// A timer repeats until it is killed, so that comes first and makes the task run once.
void CALLBACK run_later(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  auto found = later_tasks.find(id);
  if (found == later_tasks.end()) return;
  // The task is taken out of the map before it runs, because it may call later itself and change
  // the map; follow_control does so at its end.
  auto task = std::move(found->second);
  later_tasks.erase(found);
  task();
}
// Without a window, SetTimer picks the id and returns it, and that id is the key of the map. The
// callback arrives through the calling thread's message loop, so this must be called on a thread
// that runs one, and the task never starts before later has stored it. The map has no lock because
// it relies on that single thread.
void later(std::function<void()> task, UINT delay_ms = 0) {
  UINT_PTR id = SetTimer(nullptr, 0, delay_ms, &run_later);
  if (id) later_tasks[id] = std::move(task);
}

// Reference counting shared by the objects below. A new object starts at one, which belongs to
// whoever created it: after AddRef by a host the count is two, and the creator's Release leaves
// the host as sole owner.
template <class... Interfaces>
class Object : public Interfaces... {
 public:
  virtual ~Object() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the decrement is kept in a local, since the member may be gone once another
    // holder has released its own reference.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  std::atomic<ULONG> references_{1};
};

// One IUnknown for a single interface.
#define VESK_DOUBLE_QUERY(Interface, Iid)                                    \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { \
    if (iid == IID_IUnknown || iid == Iid) {                                  \
      *out = static_cast<Interface*>(this);                                   \
      this->AddRef();                                                         \
      return S_OK;                                                            \
    }                                                                         \
    *out = nullptr;                                                           \
    return E_NOINTERFACE;                                                     \
  }

// Fills the macro's Iid argument for objects that are handed out already typed, such as responses
// and event arguments.
constexpr GUID IID_None = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// --- settings ---------------------------------------------------------------------------

class Settings : public Object<ICoreWebView2Settings> {
 public:
  VESK_DOUBLE_QUERY(ICoreWebView2Settings, IID_ICoreWebView2Settings)
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return set("script", v); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return set("webMessage", v); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("statusBar", v); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("devTools", v); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return set("contextMenus", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
    return set("hostObjects", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("zoom", v); }

 private:
  // The setters all end here. Nothing is stored or applied; the test reads the host's choices from
  // the log, for example name "zoom" with value false. The comparison turns the integer BOOL into
  // a JSON boolean.
  HRESULT set(const char* name, BOOL value) {
    record({{"event", "settings"}, {"name", name}, {"value", value != FALSE}});
    return S_OK;
  }
};

// --- requests, responses and event arguments ------------------------------------------------

class Response : public Object<ICoreWebView2WebResourceResponse> {
 public:
  VESK_DOUBLE_QUERY(ICoreWebView2WebResourceResponse, IID_None)
  int status = 0;
  std::string reason;
  // The raw header text as the host gave it; it is split into names and values only when the
  // response is recorded.
  std::string headers;
  std::string body;
};

// What the runtime hands over about one address.
template <class Interface>
class UriObject : public Object<Interface> {
 public:
  explicit UriObject(std::string uri) : uri_(std::move(uri)) {}
  VESK_DOUBLE_QUERY(Interface, IID_None)
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }

 private:
  // get_Uri makes a new wide copy of this for the caller to free.
  std::string uri_;
};

using Request = UriObject<ICoreWebView2WebResourceRequest>;

// Carries a request to the host's handlers and brings their response back. It holds a reference to
// both and gives them up when it is destroyed.
class RequestedArgs : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit RequestedArgs(std::string uri) : request_(new Request(std::move(uri))) {}
  ~RequestedArgs() override {
    request_->Release();
    if (response) response->Release();
  }
  VESK_DOUBLE_QUERY(ICoreWebView2WebResourceRequestedEventArgs, IID_None)
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    // An interface pointer returned through an out parameter carries a reference for the caller,
    // who releases it.
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
    // The new response gains its reference before the old one loses its own, so that setting the
    // same object twice does not destroy it in between.
    if (given) given->AddRef();
    if (response) response->Release();
    // The cast down to Response holds because the host gets its responses from
    // CreateWebResourceResponse below, which makes that type.
    response = static_cast<Response*>(given);
    return S_OK;
  }
  // Stays null when no handler answers, which request records as status 0.
  Response* response = nullptr;

 private:
  Request* request_;
};

class NavigationArgs : public UriObject<ICoreWebView2NavigationStartingEventArgs> {
 public:
  using UriObject::UriObject;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  // Read by navigate after the handlers have run, so the last call of put_Cancel decides.
  bool cancelled = false;
};

class NewWindowArgs : public UriObject<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  using UriObject::UriObject;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  // Read by open once the handlers have returned and written to the log; it changes nothing else.
  bool handled = false;
};

// Offers one posted text in two forms: a post of hi reads as hi from TryGetWebMessageAsString and
// as "hi", quotes included, from get_WebMessageAsJson.
class MessageArgs : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::string source, std::string text)
      : source_(std::move(source)), text_(std::move(text)) {}
  VESK_DOUBLE_QUERY(ICoreWebView2WebMessageReceivedEventArgs, IID_None)
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json_text) override {
    *json_text = co_string(json(text_).dump());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = co_string(text_);
    return S_OK;
  }

 private:
  std::string source_;
  std::string text_;
};

// --- the web view -------------------------------------------------------------------------

std::string read_stream(IStream* stream) {
  std::string out;
  if (!stream) return out;
  LARGE_INTEGER start{};
  // A host that has just written the stream leaves its position at the end, where a read would
  // find nothing.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char buffer[65536];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) out.append(buffer, got);
  return out;
}

// Turns "A: 1\r\nB:2" into {"A":"1","B":"2"}. Lines without a colon are skipped, and a repeated
// name keeps its last value.
json parse_headers(const std::string& text) {
  json headers = json::object();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    // The last line may lack its line break; the step of two at the bottom then goes past the end
    // and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // The split is at the first colon, so a value that contains colons itself stays whole.
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      headers[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    at = end + 2;
  }
  return headers;
}

// Holds a reference to each registered handler until the view is destroyed. Tokens are positions
// counted from one, so the first handler gets 1.
template <class Handler>
struct Handlers {
  std::vector<Handler*> list;
  void add(Handler* handler, EventToken* token) {
    handler->AddRef();
    list.push_back(handler);
    if (token) *token = static_cast<EventToken>(list.size());
  }
  ~Handlers() {
    for (Handler* handler : list) handler->Release();
  }
};

class WebView : public Object<ICoreWebView2> {
 public:
  explicit WebView(HWND canvas) : canvas_(canvas) {}
  VESK_DOUBLE_QUERY(ICoreWebView2, IID_ICoreWebView2)

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    std::string target = narrow(uri);
    // Put off so that Navigate returns before any handler is called, as the host has to expect of
    // the asynchronous runtime. The address is copied because the caller's buffer may be gone by
    // then.
    later([this, target] { navigate(target, true); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventToken* token) override {
    navigation_.add(h, token);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* h, EventToken* token) override {
    frame_navigation_.add(h, token);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    record({{"event", "script"}, {"text", narrow(script)}});
    if (h) {
      // Keeps the handler alive until the delayed call, which releases it again. The script itself
      // is logged and never run.
      h->AddRef();
      later([h] {
        h->Invoke(S_OK, L"1");
        h->Release();
      });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
    // A message from host to page ends in the log, since there is no page to receive it.
    record({{"event", "message"}, {"text", narrow(message)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventToken* token) override {
    messages_.add(h, token);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventToken* token) override {
    new_windows_.add(h, token);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventToken* token) override {
    requests_.add(h, token);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    std::string pattern = narrow(uri);
    record({{"event", "filter"}, {"uri", pattern}, {"context", static_cast<int>(context)}});
    // Decides in filtered which requests the host gets to see.
    filters_.push_back(pattern);
    return S_OK;
  }

  // What the page does, as the control file says.
  void act(const json& step) {
    // The keys are tested independently, so one control line may hold several steps, and they run
    // in this order whatever their order in the line. A value that is not a string throws a JSON
    // exception, which follow_control catches.
    if (step.contains("navigate")) navigate(step["navigate"].get<std::string>(), false);
    if (step.contains("request")) request(step["request"].get<std::string>());
    if (step.contains("post")) post(step["post"].get<std::string>());
    if (step.contains("open")) open(step["open"].get<std::string>());
  }

 private:
  bool filtered(const std::string& uri) const {
    for (const std::string& pattern : filters_) {
      bool wildcard = pattern.ends_with('*');
      std::string stem = wildcard ? pattern.substr(0, pattern.size() - 1) : pattern;
      if (wildcard ? uri.starts_with(stem) : uri == stem) return true;
    }
    return false;
  }

  void navigate(const std::string& uri, bool by_host) {
    auto* args = new NavigationArgs(uri);
    for (auto* h : navigation_.list) h->Invoke(this, args);
    // Copied out first, because Release may destroy the arguments.
    bool refused = args->cancelled;
    args->Release();
    record({{"event", "navigate"}, {"uri", uri}, {"byHost", by_host}, {"refused", refused}});
    // A refused navigation leaves the current page's address in place and loads nothing.
    if (refused) return;
    // Set before the document is requested, so that messages posted from now on name the new page
    // as their source.
    source_ = uri;
    request(uri);
    InvalidateRect(canvas_, nullptr, TRUE);
  }

  void request(const std::string& uri) {
    // Addresses outside the filters would go to the network in a real runtime. Here nothing is
    // fetched; the record says so with network true and status 0.
    if (!filtered(uri)) {
      record({{"event", "response"}, {"uri", uri}, {"status", 0}, {"network", true}});
      return;
    }
    auto* args = new RequestedArgs(uri);
    for (auto* h : requests_.list) h->Invoke(this, args);
    json event{{"event", "response"}, {"uri", uri}};
    // Read right after the handlers return, so a host has to set its response within the call. The
    // pointer belongs to the arguments, hence the copies into the event before Release.
    if (Response* response = args->response) {
      event["status"] = response->status;
      event["reason"] = response->reason;
      event["headers"] = parse_headers(response->headers);
      event["size"] = response->body.size();
      // Small bodies are logged in full; one of 5000 bytes is logged with size 5000 and an empty
      // body, which keeps the log short.
      event["body"] = response->body.size() <= 4096 ? response->body : std::string();
    } else {
      event["status"] = 0;
    }
    args->Release();
    record(event);
  }

  void post(const std::string& text) {
    // Before the first accepted navigation the source is empty.
    auto* args = new MessageArgs(source_, text);
    for (auto* h : messages_.list) h->Invoke(this, args);
    args->Release();
  }

  void open(const std::string& uri) {
    auto* args = new NewWindowArgs(uri);
    for (auto* h : new_windows_.list) h->Invoke(this, args);
    // Only the request for a window is played: none opens, and the current page stays whatever the
    // host answers.
    record({{"event", "new-window"}, {"uri", uri}, {"handled", args->handled}});
    args->Release();
  }

  HWND canvas_;
  std::string source_;
  std::vector<std::string> filters_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_windows_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> requests_;
};

// --- the controller: a child window of the host's window ------------------------------------

COLORREF canvas_colour = RGB(255, 255, 255);  // until the host says otherwise

LRESULT CALLBACK canvas_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    // BeginPaint also marks the area as painted; without it Windows would send WM_PAINT again and
    // again.
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    HBRUSH brush = CreateSolidBrush(canvas_colour);
    FillRect(dc, &client, brush);
    // A brush is made for every paint, so it has to be deleted every time or the process runs out
    // of GDI objects.
    DeleteObject(brush);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xFF, 0xB1, 0x3E));
    std::wstring text = L"Web view runtime test double\n\n";
    {
      // Held just while the lines are copied, so drawing does not keep record waiting.
      std::lock_guard lock(log_mutex);
      for (const std::string& line : shown) text += wide(line) + L"\n";
    }
    RECT area{client.left + 24, client.top + 24, client.right - 24, client.bottom - 24};
    DrawTextW(dc, text.c_str(), -1, &area, DT_LEFT | DT_TOP | DT_WORDBREAK);
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class Controller : public Object<ICoreWebView2Controller4> {
 public:
  explicit Controller(HWND parent) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &canvas_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VeskRuntimeDoubleCanvas";
    RegisterClassW(&window_class);
    // Created without size and hidden. It appears once the host has called put_Bounds and
    // put_IsVisible, so a host that forgets either shows nothing.
    canvas_ = CreateWindowExW(0, L"VeskRuntimeDoubleCanvas", L"", WS_CHILD, 0, 0, 0, 0, parent,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
    view_ = new WebView(canvas_);
    // The first look at the control file happens right here, before the host has received the
    // controller. Lines already in the file are therefore acted on before any handler is
    // registered, and a test should write its steps after the host has set up the view.
    follow_control();
  }
  ~Controller() override { view_->Release(); }

  // Written out because one object answers for several versions of the interface. The later
  // versions extend the earlier ones, so the same pointer serves them all.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_ICoreWebView2Controller ||
        iid == IID_ICoreWebView2Controller2 || iid == IID_ICoreWebView2Controller4) {
      *out = static_cast<ICoreWebView2Controller4*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record({{"event", "visible"}, {"value", visible != FALSE}});
    ShowWindow(canvas_, visible ? SW_SHOW : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    record({{"event", "bounds"},
            {"width", bounds.right - bounds.left},
            {"height", bounds.bottom - bounds.top}});
    // The rectangle holds edges, while MoveWindow wants a size: left 10 and right 810 make a width
    // of 800.
    MoveWindow(canvas_, bounds.left, bounds.top, bounds.right - bounds.left,
               bounds.bottom - bounds.top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record({{"event", "close"}});
    // Ends the polling at its next turn; the child window is not destroyed here.
    closed_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    // Room for six hex digits and the terminator: red 255, green 177 and blue 62 give "FFB13E".
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", color.R, color.G, color.B);
    record({{"event", "background"}, {"rgb", hex}, {"alpha", color.A}});
    canvas_colour = RGB(color.R, color.G, color.B);
    InvalidateRect(canvas_, nullptr, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
    record({{"event", "drop"}, {"allowed", allow != FALSE}});
    return S_OK;
  }

 private:
  // Reads what the test appended to the control file since the last look.
  void follow_control() {
    if (closed_) return;
    std::string path = env("VESK_DOUBLE_CONTROL");
    if (!path.empty()) {
      // Opened anew at each look and in binary mode, so that the offset counts the file's real
      // bytes.
      std::ifstream in(path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(control_offset_));
      std::string line;
      while (std::getline(in, line)) {
        // Reaching the end of the file means that the line has no line break yet. The offset is
        // not moved, so the next look reads it from its start. With {"post":"a"}, a line break and
        // half a line in the file, the offset stops at 13.
        if (in.eof()) break;  // a line still being written
        // Moved on before the line is acted on, so a line that fails is reported once and not
        // tried again.
        control_offset_ += line.size() + 1;
        if (line.empty()) continue;
        try {
          view_->act(json::parse(line));
        } catch (const json::exception&) {
          record({{"event", "bad-control"}, {"line", line}});
        }
        InvalidateRect(canvas_, nullptr, TRUE);
      }
    }
    // Armed again after the lines have been handled, so two looks cannot overlap even if a handler
    // runs a message loop of its own.
    later([this] { follow_control(); }, 20);
  }

  HWND canvas_ = nullptr;
  WebView* view_ = nullptr;
  std::size_t control_offset_ = 0;
  bool closed_ = false;
};

class Environment : public Object<ICoreWebView2Environment> {
 public:
  VESK_DOUBLE_QUERY(ICoreWebView2Environment, IID_ICoreWebView2Environment)
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Seen from inside the host's process: what its window carries.
    wchar_t title[256] = {};
    GetWindowTextW(parent, title, 256);
    // Recorded before the call returns, so the log shows the parent window as it was when the host
    // asked for the controller, icons included.
    record({{"event", "controller"},
            {"parentIsWindow", IsWindow(parent) != FALSE},
            {"parentTitle", narrow(title)},
            {"bigIcon", SendMessageW(parent, WM_GETICON, ICON_BIG, 0) != 0},
            {"smallIcon", SendMessageW(parent, WM_GETICON, ICON_SMALL, 0) != 0}});
    // The handler has to survive until the delayed task, which releases it on both the failing and
    // the succeeding path.
    handler->AddRef();
    later([parent, handler] {
      if (env("VESK_DOUBLE_FAIL") == "controller") {
        // This failure reaches the host through its handler, after the call itself has reported
        // success.
        handler->Invoke(E_ACCESSDENIED, nullptr);
      } else {
        auto* controller = new Controller(parent);
        handler->Invoke(S_OK, controller);
        // Gives up the creator's reference. A host that wants to keep the controller must have
        // called AddRef in its handler, or the controller is destroyed here.
        controller->Release();
      }
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(
      IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
      ICoreWebView2WebResourceResponse** response) override {
    // Handed over with its first reference, which the caller must release.
    auto* made = new Response();
    made->status = status;
    made->reason = reason ? narrow(reason) : "";
    made->headers = headers ? narrow(headers) : "";
    // The content is copied at once, so later changes to the stream do not alter the response.
    made->body = read_stream(content);
    *response = made;
    return S_OK;
  }
};

}  // namespace

// The host looks this function up by name in the loaded library, so it has C linkage and keeps its
// exact name.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
CreateWebViewEnvironmentWithOptionsInternal(
    BOOL check_running_instance, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Comes before the failure check, so a start that is made to fail leaves its record too.
  record({{"event", "environment"},
          {"checkRunningInstance", check_running_instance != FALSE},
          {"runtimeType", runtime_type},
          {"userDataFolder", user_data_folder ? narrow(user_data_folder) : std::string()},
          {"options", options != nullptr}});
  // This failure is returned directly and the handler is never called, unlike the controller's
  // failure, so the host has to cope with both ways.
  if (env("VESK_DOUBLE_FAIL") == "environment") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  handler->AddRef();
  later([handler] {
    auto* environment = new Environment();
    handler->Invoke(S_OK, environment);
    environment->Release();
    handler->Release();
  });
  return S_OK;
}
