#!/usr/bin/env bash
# Runs a command on a private Xvfb display. The server picks a free display itself
# (-displayfd), so many GUI tests can start at once without racing for a number.
set -euo pipefail
# Listing tests needs no display.
for arg in "$@"; do
    if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done
runtime=$(mktemp -d "${TMPDIR:-/tmp}/qf-xvfb.XXXXXX")
cleanup() {
    # Web processes still starting up when the test ends would keep ctest's pipe open.
    if [ -n "${test_pid:-}" ]; then kill -KILL -- "-$test_pid" 2>/dev/null || true; fi
    if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$runtime"
}
trap cleanup EXIT
exec 3>"$runtime/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$runtime/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 200); do
    if [ -s "$runtime/display" ]; then break; fi
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$runtime/xvfb.log" >&2; exit 1; fi
    sleep 0.05
done
display=$(head -n1 "$runtime/display")
[ -n "$display" ] || { echo "Xvfb did not report a display" >&2; exit 1; }
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11
# No accessibility bus or session bus here; keep GTK and WebKit from waiting for them.
export NO_AT_BRIDGE=1
export XDG_RUNTIME_DIR="$runtime"
setsid "$@" &
test_pid=$!
status=0
wait "$test_pid" || status=$?
exit "$status"
