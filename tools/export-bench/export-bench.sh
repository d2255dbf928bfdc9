#!/usr/bin/env bash
# Builds and runs the export benchmark: the time to build and encode one export of three
# providers' snapshots. Usage: tools/export-bench/export-bench.sh [iterations]
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
cmake -S "$QF_ROOT" -B "$QF_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$QF_BUILD" --target export-bench >/dev/null
"$QF_BUILD/tools/export-bench/export-bench" "$@"
