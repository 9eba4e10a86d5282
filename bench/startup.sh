#!/bin/sh
# Start-up time of the window, beside a trivial GTK window as the reference.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]      (defaults: build, 10)
#
# Runs on a private Xvfb (tests/window/xvfb.sh) with a temporary home, and prints the
# median and the range over RUNS starts of:
#   launcher mapped      OrvelVeskLauncher started until its window is on screen
#   page first call      the launcher's page, in the real shell (vesk-shell-probe bench),
#                        from process start until the page has called synchronize: the
#                        window, the web view, the page and its script are all up
#   reference mapped     a GTK window with nothing in it, started until on screen
# Needs a build with the tests (vesk-shell-probe), xdotool and a C compiler.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-10}
launcher=$build/bin/OrvelVeskLauncher
probe=$build/bin/vesk-shell-probe
for tool in "$launcher" "$probe"; do
  [ -x "$tool" ] || { echo "missing $tool (build with the tests first)" >&2; exit 2; }
done

work=$(mktemp -d)
server=
trap 'rm -rf "$work"' EXIT INT TERM

cat >"$work/reference.c" <<'C'
#include <gtk/gtk.h>
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Reference window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 640);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
C
# shellcheck disable=SC2046
cc -O2 -o "$work/reference" "$work/reference.c" $(pkg-config --cflags --libs gtk+-3.0)

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Milliseconds from starting "$@" until a window of it is viewable; the process is ended.
time_to_window() {
  start=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; do :; done
  end=$(now_ms)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $((end - start))
}

summary() {  # name, then one figure per line on standard input
  sort -n | awk -v name="$1" '
    { v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
          printf "%-20s median %7.1f ms   min %7.1f   max %7.1f   (%d runs)\n", name, m, v[1], v[NR], NR }'
}

measure() {
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
  export XDG_CONFIG_HOME="$work/home/config" GSETTINGS_BACKEND=memory GDK_BACKEND=x11
  mkdir -p "$HOME"
  # One start each to warm the file cache.
  time_to_window "$launcher" >/dev/null
  time_to_window "$work/reference" >/dev/null
  i=0; while [ $i -lt "$runs" ]; do time_to_window "$launcher"; i=$((i + 1)); done \
    | summary "launcher mapped"
  i=0; while [ $i -lt "$runs" ]; do
    "$probe" bench </dev/null | sed -n 's/^first-call //p'
    i=$((i + 1))
  done | summary "page first call"
  i=0; while [ $i -lt "$runs" ]; do time_to_window "$work/reference"; i=$((i + 1)); done \
    | summary "reference mapped"
}

# A private X server for the whole run.
mkfifo "$work/display"
"$here/tests/window/xvfb.sh" 3 3>"$work/display" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
read -r number <"$work/display"
DISPLAY=":$number"
export DISPLAY
measure
