#!/bin/sh
# A private X server on a free display number.
#
#   xvfb.sh [FD]               writes the display number (one line) to file descriptor FD
#                              (default: standard output) and serves until it gets SIGTERM
#                              or the process that started it ends
#   xvfb.sh --run COMMAND...   runs COMMAND with DISPLAY set to a server of its own
set -eu
if [ "${1:-}" = "--run" ]; then
  shift
  dir=$(mktemp -d)
  trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"' EXIT INT TERM
  mkfifo "$dir/display"
  "$0" 3 3>"$dir/display" &
  server=$!
  read -r number <"$dir/display"
  DISPLAY=":$number" "$@" && status=0 || status=$?
  exit "$status"
fi

fd=${1:-1}
starter=$PPID
# shellcheck disable=SC2039,SC3021
eval "Xvfb -displayfd $fd -nolisten tcp -noreset -screen 0 1920x1080x24 2>/dev/null &"
server=$!
eval "exec $fd>&-"
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; exit 0' TERM INT HUP
# A test that died without stopping its server leaves nothing behind: its windows end with
# the server.
while kill -0 "$starter" 2>/dev/null && kill -0 "$server" 2>/dev/null; do
  sleep 1 &
  wait $! || true
done
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
