#!/usr/bin/env bash
# Builds and runs the tray benchmark on a private Xvfb display: the time from a click on the tray
# icon to the panel painted with its agents' cards, for each of several clicks (the first comes
# right after start-up). Needs openbox, trayer and xdotool (in the install list).
#
#   tools/tray-open-bench/tray-open-bench.sh [clicks]
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
cmake -S "$QF_ROOT" -B "$QF_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$QF_BUILD" --target tray-open-bench >/dev/null
exec "$QF_ROOT/libs/webshell/cmake/xvfb-exec.sh" "$QF_BUILD/tools/tray-open-bench/tray-open-bench" "$@"
