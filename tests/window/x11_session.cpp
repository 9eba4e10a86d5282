/*
 * Runs a private X server as a child process and talks to it as an ordinary Xlib client, so that
 * tests can find a program's window, inspect it and send it close and drop messages. The server
 * must be up first, since its display string opens the client; wait_for_window then yields the
 * window id that the per-window calls take. Those calls share the client's one connection, and
 * drop_file also consumes the events that arrive on it. Creating a client silences X errors for
 * the whole process, so results have to be judged by the returned values.
 */
#include "x11_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace vesk::test {

namespace {

// The header holds the connection as void*, which keeps Xlib and its macros, such as None and
// Success, out of the files that include it.
Display* as_display(void* display) { return static_cast<Display*>(display); }

// Reads a property of 32-bit items in one request. An absent property or another format gives
// nullopt, but a 32-bit property of another type gives an empty vector, because the server then
// sends no items; callers have to handle both.
std::optional<std::vector<unsigned long>> cardinals(Display* display, Window window,
                                                    const char* name,
                                                    Atom wanted = XA_CARDINAL) {
  // True looks the atom up without creating it: a name that was never interned cannot be on a
  // window.
  Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so 1 << 24 allows 64 MiB, room for a large icon property in a
  // single read.
  if (XGetWindowProperty(display, window, property, 0, 1 << 24, False, wanted, &type,
                         &format, &count, &after, &data) != Success ||
      !data || format != 32) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Format 32 comes as longs whatever their size.
  auto* values = reinterpret_cast<unsigned long*>(data);
  // Copied out because the buffer belongs to Xlib and is freed next.
  std::vector<unsigned long> out(values, values + count);
  XFree(data);
  return out;
}

}  // namespace

XServer::XServer() {
  server_ = std::make_unique<Child>(
      std::vector<std::string>{std::string(VESK_WINDOW_TESTS_DIR) + "/xvfb.sh"});
  // The script's first line is the display number: "99" becomes ":99". On a timeout or an empty
  // line display_ stays empty, and running() reports false.
  if (auto number = server_->read_line(std::chrono::seconds(30)); number && !number->empty())
    display_ = ":" + *number;
}

XServer::~XServer() {
  // A terminated server removes its socket and lock file; a killed one would not.
  if (server_ && server_->pid() > 0) {
    kill(server_->pid(), SIGTERM);
    // Waits for the child to end, so that its cleanup is not cut short by the destruction of
    // server_.
    server_->wait();
  }
}

XClient::XClient(const std::string& display) {
  // Windows come and go while they are looked at; an error about one that is gone only
  // means it is not the one wanted (the default handler would end the test).
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open display " + display);
}

XClient::~XClient() {
  if (display_) XCloseDisplay(as_display(display_));
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when that is absent or has
// another type; a window with neither gives an empty string.
std::string XClient::title(unsigned long window) {
  Display* display = as_display(display_);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom property = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, utf8, &type, &format,
                         &count, &after, &data) == Success &&
      data && type == utf8) {
    out.assign(reinterpret_cast<char*>(data), count);
  } else {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      out = name;
      XFree(name);
    }
  }
  if (data) XFree(data);
  return out;
}

// Polls every 25 ms and looks at least once, even with a zero timeout. Only direct children of the
// root are examined, so a window that a window manager has put inside a frame would not be
// matched.
unsigned long XClient::wait_for_window(pid_t pid, const std::string& wanted,
                                       std::chrono::milliseconds timeout) {
  Display* display = as_display(display_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children,
                   &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // A window can vanish after the tree was read; the call then returns zero and the window
        // is skipped.
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
          continue;
        if (pid > 0) {
          auto owner = cardinals(display, children[i], "_NET_WM_PID");
          // With a pid given, a window that does not state its owner cannot match.
          if (!owner || owner->empty() || static_cast<pid_t>((*owner)[0]) != pid) continue;
        }
        if (title(children[i]) == wanted) {
          Window found = children[i];
          XFree(children);
          return found;
        }
      }
      if (children) XFree(children);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

Geometry XClient::geometry(unsigned long window) {
  Display* display = as_display(display_);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0, y = 0;
  Window child;
  // The attributes give a position relative to the parent, so the window's own origin is
  // translated to root coordinates instead.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

SizeHints XClient::size_hints(unsigned long window) {
  XSizeHints hints{};
  long supplied = 0;
  SizeHints out;
  if (!XGetWMNormalHints(as_display(display_), window, &hints, &supplied)) return out;
  // The flags tell which hints the program set; without this test an unset limit would look like 0
  // by 0.
  if (hints.flags & PMinSize) out.min = std::pair{hints.min_width, hints.min_height};
  if (hints.flags & PMaxSize) out.max = std::pair{hints.max_width, hints.max_height};
  return out;
}

std::vector<int> XClient::icon_sizes(unsigned long window) {
  std::vector<int> sizes;
  auto values = cardinals(as_display(display_), window, "_NET_WM_ICON");
  if (!values) return sizes;
  std::size_t at = 0;
  // Each image is a width, a height and then width * height pixels. A 16 by 16 image at 0 takes
  // 258 values, so the next header is read at 258; the loop stops when fewer than two values are
  // left.
  while (at + 2 <= values->size()) {
    unsigned long width = (*values)[at], height = (*values)[at + 1];
    // Marks an image that is not square, which has no single size to report.
    if (width != height) sizes.push_back(-1);
    else sizes.push_back(static_cast<int>(width));
    at += 2 + width * height;
  }
  return sizes;
}

std::pair<int, int> XClient::screen_size() {
  Display* display = as_display(display_);
  return {DisplayWidth(display, DefaultScreen(display)),
          DisplayHeight(display, DefaultScreen(display))};
}

std::vector<Rgb> XClient::pixels(unsigned long window) {
  Display* display = as_display(display_);
  Geometry size = geometry(window);
  std::vector<Rgb> out;
  // The window must be viewable and lie within the screen; otherwise the server answers with an
  // error, the image is null and the result is empty.
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(size.width),
                            static_cast<unsigned>(size.height), AllPlanes, ZPixmap);
  if (!image) return out;
  out.reserve(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height));
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      // The shifts rely on red, green and blue sitting at bits 16, 8 and 0: pixel 0x08131E becomes
      // {0x08, 0x13, 0x1E}.
      out.push_back({static_cast<std::uint8_t>((pixel & image->red_mask) >> 16),
                     static_cast<std::uint8_t>((pixel & image->green_mask) >> 8),
                     static_cast<std::uint8_t>(pixel & image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return out;
}

void XClient::request_close(unsigned long window) {
  Display* display = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(display, window, False, NoEventMask, &event);
  // Nothing here waits for a reply, so the request could otherwise stay in Xlib's buffer.
  XFlush(display);
}

// Plays the source side of a drag: announces it, lets the first status decide between drop and
// leave, then serves the data until the target reports the end or ten seconds pass. A target
// without XdndAware gets no messages, and the outcome stays all false.
XClient::DropOutcome XClient::drop_file(unsigned long target, int x, int y,
                                       const std::string& uri) {
  Display* display = as_display(display_);
  auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
  const Atom selection = atom("XdndSelection"),
             enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), drop = atom("XdndDrop"),
             finished = atom("XdndFinished"), leave = atom("XdndLeave"),
             copy = atom("XdndActionCopy"), uri_list = atom("text/uri-list");
  DropOutcome outcome;

  auto version = cardinals(display, target, "XdndAware", XA_ATOM);
  if (!version || version->empty()) return outcome;
  // The lower version of the two sides is spoken: a target announcing 3 gets 3, one announcing 6
  // gets 5.
  long protocol = std::min<long>(5, static_cast<long>((*version)[0]));

  // Never mapped; it owns the selection and is the address for the target's answers.
  Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // Taken before the first message, since the target may ask for the data while the drag is still
  // over it.
  XSetSelectionOwner(display, selection, source, CurrentTime);
  auto message = [&](Atom type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
  };
  Geometry where = geometry(target);
  // Root coordinates with x in the upper 16 bits: (300, 200) becomes 300 * 65536 + 200 = 19661000.
  long point = (static_cast<long>(where.x + x) << 16) | static_cast<long>(where.y + y);
  message(enter, protocol << 24, static_cast<long>(uri_list), 0, 0);
  message(position, 0, point, CurrentTime, static_cast<long>(copy));

  bool dropped = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!outcome.finished && std::chrono::steady_clock::now() < deadline) {
    // XNextEvent blocks on an empty queue and would overrun the deadline, so it is reached only
    // when an event is waiting.
    if (!XPending(display)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == status) {
      outcome.accepted = (event.xclient.data.l[1] & 1) != 0;
      // A target may send several statuses; only the first one triggers the drop or the leave,
      // while later ones still update accepted.
      if (!dropped) {
        dropped = true;
        if (outcome.accepted) message(drop, 0, CurrentTime, 0, 0);
        else message(leave, 0, 0, 0, 0);
        if (!outcome.accepted) break;
      }
    } else if (event.type == ClientMessage && event.xclient.message_type == finished) {
      outcome.finished = true;
    } else if (event.type == SelectionRequest) {
      outcome.data_requested = true;
      XSelectionRequestEvent& request = event.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.time = request.time;
      // None tells the requestor that the conversion was refused; it stays so for types other than
      // text/uri-list.
      reply.xselection.property = None;
      if (request.target == uri_list) {
        std::string data = uri + "\r\n";
        // The data must be in the property before the notification goes out, because the requestor
        // reads it on receipt.
        XChangeProperty(display, request.requestor, request.property, uri_list, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
        reply.xselection.property = request.property;
      }
      XSendEvent(display, request.requestor, False, NoEventMask, &reply);
      XFlush(display);
    }
  }
  XDestroyWindow(display, source);
  XFlush(display);
  return outcome;
}

int xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {{"DISPLAY", display}}).status;
}

}  // namespace vesk::test
