/*
 * Declares binary layouts only: calls go through virtual tables that must match the runtime's slot
 * for slot. Control starts at the entry point, whose handler receives an environment; the
 * environment makes a controller through a second handler, and the controller hands out the web
 * view. The web view gives access to its settings and takes the event handlers, which the shell
 * implements and the runtime calls back. Settings, document scripts, handlers and request filters
 * need to be in place before Navigate if the first page is to be subject to them.
 */
#pragma once
// The web view runtime's COM interfaces, as far as the shell (and the tests' stand-in runtime)
// use them. The runtime's SDK header cannot be had here, so each interface is declared from
// the runtime's published reference: its IID and every slot up to the last one used, in the
// runtime's order. A slot that is not used keeps its place as a method answering E_NOTIMPL;
// leaving one out would shift every later call onto the wrong method.
//
// Only the slot position of an unused method matters, so it takes no arguments here.

#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

namespace vesk::webview2 {

using EventToken = __int64;  // EventRegistrationToken: one 64-bit value

// Expands to one virtual method with a body, so a class implementing an interface need not write
// it, while the slot stays occupied. To start using such a slot, replace the macro in place with a
// pure virtual method carrying the real parameters. Declaring the method with parameters in a
// derived class instead would not override the placeholder, and callers would still get E_NOTIMPL.
// The macro is undefined after the last interface because macros ignore namespaces and would leak
// into every including file.
#define VESK_UNUSED_SLOT(name) \
  virtual HRESULT STDMETHODCALLTYPE name() { return E_NOTIMPL; }

// The handlers and the interfaces refer to each other by pointer, so the names are needed before
// the definitions. An incomplete type is enough for a pointer parameter.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceResponse;

// Passed by value as four bytes, so the field order is part of the binary contract: alpha comes
// first. Opaque red is {255, 255, 0, 0}; filling it in RGBA order would swap the channels.
struct COREWEBVIEW2_COLOR {
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};

// The fixed int base keeps the argument four bytes wide. Only the value that matches every kind of
// request is declared.
enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : int { COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0 };

// --- completion and event handlers: IUnknown, then Invoke (slot 3) ---------------------------

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
inline constexpr GUID IID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// IUnknown fills slots 0 to 2, which puts Invoke at 3. A virtual destructor or another virtual
// method placed before Invoke would move it. The implementing object has to answer QueryInterface
// for IUnknown and for the IID above. On success the result is lent for the length of the call, so
// AddRef it to keep it; check the error before touching the pointer.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* result) = 0;
};

// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
inline constexpr GUID IID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// The second asynchronous step, with the same shape as the first but its own IID; the two handlers
// cannot stand in for each other in QueryInterface. The controller also needs an AddRef to outlive
// Invoke.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* result) = 0;
};

// {b99369f3-9b11-47b5-bc6f-8e7895fcea17}
inline constexpr GUID IID_AddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
// The id is an input string owned by the caller of Invoke: copy it if it must last, and do not
// free it.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

// Only named here, since the handler below takes a pointer to it; the definition follows with the
// other event arguments.
struct ICoreWebView2WebMessageReceivedEventArgs;
// {57213f19-00e6-49fa-8e07-898ea01ecbd2}
inline constexpr GUID IID_WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// Event handlers differ from the completion handlers in that Invoke can run many times for one
// registration, and it gets the sender instead of an error code. Both pointers are lent for the
// call.
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs;
// {9adbe429-f36d-432b-9ddc-f8881fbd76e3}
inline constexpr GUID IID_NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
// One handler type serves both add_NavigationStarting and add_FrameNavigationStarting, so a single
// class can watch the main page and its frames.
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs;
// {d4c185fe-c81c-4989-97af-2d3fa7ab5651}
inline constexpr GUID IID_NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
// Invoke has to reach its decision through the arguments object, because its return value does not
// say whether the request was handled.
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs;
// {ab00b74c-15f1-4646-80e8-e76341d25d71}
inline constexpr GUID IID_WebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
// The answer to a request is also given through the arguments, by setting a response on them
// before Invoke returns.
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// --- event arguments, requests and responses ------------------------------------------------

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The strings returned by these getters are allocated with CoTaskMemAlloc and belong to the
  // caller. take_co_string converts and frees them in one step.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;             // 3
  // A string message keeps its JSON quotes here: a page that posts hi yields the four characters
  // "hi", quotes included.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;     // 4
  // Gives the same message without JSON quoting, hi in two characters. It fails if the page posted
  // something other than a string, so the HRESULT must be checked before the text is used.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0; // 5
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
  // These four placeholders hold slots 4 to 7. Without them put_Cancel would be called at slot 4,
  // which is the runtime's get_IsUserInitiated, and the navigation would go ahead.
  VESK_UNUSED_SLOT(get_IsUserInitiated)                        // 4
  VESK_UNUSED_SLOT(get_IsRedirected)                           // 5
  VESK_UNUSED_SLOT(get_RequestHeaders)                         // 6
  VESK_UNUSED_SLOT(get_Cancel)                                 // 7
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;  // 8
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  // The address the page wants to open, as a string the caller must free.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
  // Two placeholders carry the count from 3 to put_Handled at 6. Passing TRUE there tells the
  // runtime not to open a window of its own.
  VESK_UNUSED_SLOT(put_NewWindow)                              // 4
  VESK_UNUSED_SLOT(get_NewWindow)                              // 5
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;  // 6
};

// {97055cd4-512c-4264-8b5f-e3f446cea6a5}
struct ICoreWebView2WebResourceRequest : IUnknown {
  // Later slots of the request are simply not declared. That is harmless at the end of a table,
  // since no declared method comes after them.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;  // 3
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  // Returns a counted reference through the out pointer, so the caller must Release the request
  // when done.
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;  // 3
  // Keeps the response setter at slot 5. The response set there comes from the environment's
  // CreateWebResourceResponse.
  VESK_UNUSED_SLOT(get_Response)                                                              // 4
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;  // 5
};

// Made by the environment and handed back whole: no method of its own is called.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// --- the environment, the controller, the web view and its settings -------------------------

// {b96d755e-0319-4e92-a296-23436f46a1fc}
inline constexpr GUID IID_ICoreWebView2Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// Needed beyond startup: it also builds the responses for intercepted requests, so a reference has
// to be held for as long as requests are answered.
struct ICoreWebView2Environment : IUnknown {
  // Returns before the controller exists. A success code only means the work has started; the
  // outcome arrives in the handler's Invoke.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
  // Unlike controller creation, this delivers its result at once through the last parameter, with
  // a reference the caller must Release. The body is read from the stream's current position, so a
  // stream just written to has to be rewound first.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(
      IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
      ICoreWebView2WebResourceResponse** response) = 0;  // 4
};

// {4d00c0d1-9434-4eb6-8078-8697a560334f}
inline constexpr GUID IID_ICoreWebView2Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// Ties the web view to its parent window. Controller2 to Controller4 inherit from it, so a slot
// added or dropped here shifts all of theirs as well.
struct ICoreWebView2Controller : IUnknown {
  VESK_UNUSED_SLOT(get_IsVisible)                                 // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;  // 4
  // The rectangle at slot 6 goes by value, not by pointer, in the parent's client coordinates: {0,
  // 0, 800, 600} fills an 800 by 600 client area.
  VESK_UNUSED_SLOT(get_Bounds)                                    // 5
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;  // 6
  // Seventeen placeholders, slots 7 to 23, lead up to Close at 24. Close shuts the web view down,
  // and dropping the last reference is not a substitute for calling it.
  VESK_UNUSED_SLOT(get_ZoomFactor)                                // 7
  VESK_UNUSED_SLOT(put_ZoomFactor)                                // 8
  VESK_UNUSED_SLOT(add_ZoomFactorChanged)                         // 9
  VESK_UNUSED_SLOT(remove_ZoomFactorChanged)                      // 10
  VESK_UNUSED_SLOT(SetBoundsAndZoomFactor)                        // 11
  VESK_UNUSED_SLOT(MoveFocus)                                     // 12
  VESK_UNUSED_SLOT(add_MoveFocusRequested)                        // 13
  VESK_UNUSED_SLOT(remove_MoveFocusRequested)                     // 14
  VESK_UNUSED_SLOT(add_GotFocus)                                  // 15
  VESK_UNUSED_SLOT(remove_GotFocus)                               // 16
  VESK_UNUSED_SLOT(add_LostFocus)                                 // 17
  VESK_UNUSED_SLOT(remove_LostFocus)                              // 18
  VESK_UNUSED_SLOT(add_AcceleratorKeyPressed)                     // 19
  VESK_UNUSED_SLOT(remove_AcceleratorKeyPressed)                  // 20
  VESK_UNUSED_SLOT(get_ParentWindow)                              // 21
  VESK_UNUSED_SLOT(put_ParentWindow)                              // 22
  VESK_UNUSED_SLOT(NotifyParentWindowPositionChanged)             // 23
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                  // 24
  // Hands out a counted reference to the web view. At slot 25 it ends the base table, so
  // Controller2 begins at 26.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;  // 25
};

// {c979903e-d4ca-4228-92eb-47ee3fa96eab}
inline constexpr GUID IID_ICoreWebView2Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// Get this by QueryInterface with the IID above, never by casting a base controller pointer. A
// runtime that lacks the interface refuses the query, while a cast would call past the end of its
// table.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  VESK_UNUSED_SLOT(get_DefaultBackgroundColor)                                       // 26
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) = 0;  // 27
};

// Controller3 adds eight slots of its own before Controller4's two.
struct ICoreWebView2Controller3 : ICoreWebView2Controller2 {
  // This level exists for its slot count: 28 plus 8 puts Controller4's first method at 36. It has
  // no IID constant here because nothing needs to query for it.
  VESK_UNUSED_SLOT(get_RasterizationScale)               // 28
  VESK_UNUSED_SLOT(put_RasterizationScale)               // 29
  VESK_UNUSED_SLOT(get_ShouldDetectMonitorScaleChanges)  // 30
  VESK_UNUSED_SLOT(put_ShouldDetectMonitorScaleChanges)  // 31
  VESK_UNUSED_SLOT(add_RasterizationScaleChanged)        // 32
  VESK_UNUSED_SLOT(remove_RasterizationScaleChanged)     // 33
  VESK_UNUSED_SLOT(get_BoundsMode)                       // 34
  VESK_UNUSED_SLOT(put_BoundsMode)                       // 35
};

// {97d418d5-a426-4e49-a151-e1a10f327d9e}
inline constexpr GUID IID_ICoreWebView2Controller4 = {
    0x97d418d5, 0xa426, 0x4e49, {0xa1, 0x51, 0xe1, 0xa1, 0x0f, 0x32, 0x7d, 0x9e}};
// As with Controller2, reach it through QueryInterface and allow for refusal. Slot 37 is right
// only while the three levels beneath it keep their full counts.
struct ICoreWebView2Controller4 : ICoreWebView2Controller3 {
  VESK_UNUSED_SLOT(get_AllowExternalDrop)                               // 36
  virtual HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) = 0;  // 37
};

// {76eceacb-0462-4d94-ac83-423a6793775e}
inline constexpr GUID IID_ICoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
struct ICoreWebView2 : IUnknown {
  // Returns a counted reference to the settings object, to be released by the caller.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
  // Navigate, at slot 5, takes a null-terminated UTF-16 address; wide() makes one from UTF-8.
  VESK_UNUSED_SLOT(get_Source)                                                        // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                        // 5
  // Each add method writes a registration token through its second parameter. The matching remove
  // slots are placeholders without parameters, so a registration cannot be undone through these
  // declarations.
  VESK_UNUSED_SLOT(NavigateToString)                                                  // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventToken* token) = 0;  // 7
  VESK_UNUSED_SLOT(remove_NavigationStarting)                                         // 8
  VESK_UNUSED_SLOT(add_ContentLoading)                                                // 9
  VESK_UNUSED_SLOT(remove_ContentLoading)                                             // 10
  VESK_UNUSED_SLOT(add_SourceChanged)                                                 // 11
  VESK_UNUSED_SLOT(remove_SourceChanged)                                              // 12
  VESK_UNUSED_SLOT(add_HistoryChanged)                                                // 13
  VESK_UNUSED_SLOT(remove_HistoryChanged)                                             // 14
  VESK_UNUSED_SLOT(add_NavigationCompleted)                                           // 15
  VESK_UNUSED_SLOT(remove_NavigationCompleted)                                        // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventToken* token) = 0;  // 17
  // Nine placeholders, 18 to 26, come before the script call at 27. That call registers a script
  // to run in documents created afterwards, ahead of their own scripts; it does not run in a page
  // already loaded.
  VESK_UNUSED_SLOT(remove_FrameNavigationStarting)                                    // 18
  VESK_UNUSED_SLOT(add_FrameNavigationCompleted)                                      // 19
  VESK_UNUSED_SLOT(remove_FrameNavigationCompleted)                                   // 20
  VESK_UNUSED_SLOT(add_ScriptDialogOpening)                                           // 21
  VESK_UNUSED_SLOT(remove_ScriptDialogOpening)                                        // 22
  VESK_UNUSED_SLOT(add_PermissionRequested)                                           // 23
  VESK_UNUSED_SLOT(remove_PermissionRequested)                                        // 24
  VESK_UNUSED_SLOT(add_ProcessFailed)                                                 // 25
  VESK_UNUSED_SLOT(remove_ProcessFailed)                                              // 26
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;  // 27
  // Five placeholders, 28 to 32, put PostWebMessageAsString at 33. In a 64-bit process a call to
  // it reads the table at byte 33 * 8 = 264, and one missing line would make that 256, which is
  // PostWebMessageAsJson.
  VESK_UNUSED_SLOT(RemoveScriptToExecuteOnDocumentCreated)                            // 28
  VESK_UNUSED_SLOT(ExecuteScript)                                                     // 29
  VESK_UNUSED_SLOT(CapturePreview)                                                    // 30
  VESK_UNUSED_SLOT(Reload)                                                            // 31
  VESK_UNUSED_SLOT(PostWebMessageAsJson)                                              // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) = 0;      // 33
  // The page-to-shell direction, the counterpart of PostWebMessageAsString. Messages pass only
  // while IsWebMessageEnabled is on in the settings.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventToken* token) = 0;  // 34
  // Nine placeholders cover 35 to 43, so the new-window registration lands on 44.
  VESK_UNUSED_SLOT(remove_WebMessageReceived)                                         // 35
  VESK_UNUSED_SLOT(CallDevToolsProtocolMethod)                                        // 36
  VESK_UNUSED_SLOT(get_BrowserProcessId)                                              // 37
  VESK_UNUSED_SLOT(get_CanGoBack)                                                     // 38
  VESK_UNUSED_SLOT(get_CanGoForward)                                                  // 39
  VESK_UNUSED_SLOT(GoBack)                                                            // 40
  VESK_UNUSED_SLOT(GoForward)                                                         // 41
  VESK_UNUSED_SLOT(GetDevToolsProtocolEventReceiver)                                  // 42
  VESK_UNUSED_SLOT(Stop)                                                              // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventToken* token) = 0;  // 44
  // Ten placeholders cover 45 to 54 and bring the resource registration to 55.
  VESK_UNUSED_SLOT(remove_NewWindowRequested)                                         // 45
  VESK_UNUSED_SLOT(add_DocumentTitleChanged)                                          // 46
  VESK_UNUSED_SLOT(remove_DocumentTitleChanged)                                       // 47
  VESK_UNUSED_SLOT(get_DocumentTitle)                                                 // 48
  VESK_UNUSED_SLOT(AddHostObjectToScript)                                             // 49
  VESK_UNUSED_SLOT(RemoveHostObjectFromScript)                                        // 50
  VESK_UNUSED_SLOT(OpenDevToolsWindow)                                                // 51
  VESK_UNUSED_SLOT(add_ContainsFullScreenElementChanged)                              // 52
  VESK_UNUSED_SLOT(remove_ContainsFullScreenElementChanged)                           // 53
  VESK_UNUSED_SLOT(get_ContainsFullScreenElement)                                     // 54
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* handler, EventToken* token) = 0;  // 55
  // The filter method at 57 works together with the registration at 55: a handler without a
  // matching filter is not called for any request. It is the last slot declared here, so a further
  // method has to go after it, in the runtime's order.
  VESK_UNUSED_SLOT(remove_WebResourceRequested)                                       // 56
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) = 0;                    // 57
};

// {e562e4f0-d7fa-43ac-8d71-c05150499f00}
inline constexpr GUID IID_ICoreWebView2Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// Properties come as getter and setter pairs, so property n, counted from 0, has its getter at 3 +
// 2n and its setter at 4 + 2n. Zoom control is n = 7, hence 17 and 18. Only setters are callable
// here.
struct ICoreWebView2Settings : IUnknown {
  VESK_UNUSED_SLOT(get_IsScriptEnabled)                                       // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;      // 4
  // Values are the four-byte BOOL, not C++ bool; keep that type in any setter added.
  VESK_UNUSED_SLOT(get_IsWebMessageEnabled)                                   // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;  // 6
  // Both halves of the script dialog pair and the next getter are unused, which makes three
  // placeholders in a row, 7 to 9.
  VESK_UNUSED_SLOT(get_AreDefaultScriptDialogsEnabled)                        // 7
  VESK_UNUSED_SLOT(put_AreDefaultScriptDialogsEnabled)                        // 8
  VESK_UNUSED_SLOT(get_IsStatusBarEnabled)                                    // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;   // 10
  // The developer tools setter belongs at 12, directly after its getter.
  VESK_UNUSED_SLOT(get_AreDevToolsEnabled)                                    // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;   // 12
  // The context menu pair takes 13 and 14.
  VESK_UNUSED_SLOT(get_AreDefaultContextMenusEnabled)                         // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;  // 14
  // The host object pair takes 15 and 16.
  VESK_UNUSED_SLOT(get_AreHostObjectsAllowed)                                 // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;  // 16
  // The last pair declared; a new property would continue at 19 and 20.
  VESK_UNUSED_SLOT(get_IsZoomControlEnabled)                                  // 17
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;  // 18
};

#undef VESK_UNUSED_SLOT

// The runtime's entry point in its embedded-browser library. Not documented: its shape is
// the one the public re-implementations of the runtime's loader use.
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(
    BOOL check_running_instance, int runtime_type, LPCWSTR user_data_folder,
    IUnknown* environment_options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Narrow characters, because GetProcAddress takes export names that way. The address it returns
// has to be cast to the function type above, and neither compiler nor linker checks that cast, so
// name and signature must change together.
inline constexpr char CREATE_ENVIRONMENT_ENTRY[] = "CreateWebViewEnvironmentWithOptionsInternal";
// Wide text with its braces, unlike the GUID structures above, so it cannot be passed where an IID
// is expected.
inline constexpr wchar_t RUNTIME_CLIENT_GUID[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

}  // namespace vesk::webview2
