#!/usr/bin/env bash
# Idle footprint of the whole program: starts quenfold-desktop on a private Xvfb
# display with a private home and no agent on PATH (every provider unavailable,
# so the engine does no work), waits for the windows' pages to load and settle,
# then prints the proportional set size (PSS) of each of its processes, with the
# mappings that hold most of it, and in all, and the CPU they used over the next
# 60 s. A benchmark, not a test.
#
#   tools/footprint-bench/footprint-bench.sh [PATH-TO-quenfold-desktop]
#
# QF_SETTLE_SECONDS (default 20) and QF_CPU_SECONDS (default 60) change the waits;
# QF_TOP_MAPPINGS (default 8) is how many mappings each process lists (0: none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
exe=${1:-${QF_BUILD:-$root/build}/apps/desktop/quenfold-desktop}
[ -x "$exe" ] || { echo "no program at $exe (build first)" >&2; exit 1; }
exec "$root/libs/webshell/cmake/xvfb-exec.sh" python3 "$here/measure.py" "$exe"
