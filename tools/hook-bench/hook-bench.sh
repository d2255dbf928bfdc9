#!/usr/bin/env bash
# Compares the median wall time of `quenfold-desktop capture-claude-status` (a typical 2 KiB
# status document, default text, cache write) with that of an empty C program.
# Usage: tools/hook-bench/hook-bench.sh [path/to/quenfold-desktop] [runs]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
exe=${1:-$root/build/apps/desktop/quenfold-desktop}
runs=${2:-300}
[ -x "$exe" ] || { echo "no executable at $exe (build first)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/runner" "$here/bench_runner.c"
printf 'int main(void) { return 0; }\n' > "$work/empty.c"
cc -O2 -o "$work/empty" "$work/empty.c"

# A status document as Claude Code sends it, padded to about 2 KiB by its paths.
mkdir -p "$work/claude" "$work/home"
project="$work/home/src/some-project-with-a-longish-name/packages/frontend-application-workspace"
python3 - "$work/input.json" "$project" <<'PY'
import json, sys
out, project = sys.argv[1], sys.argv[2]
doc = {
    "hook_event_name": "Status",
    "session_id": "4f1c2a9e-8d7b-4c3e-9a10-2b5e6f7d8c91",
    "transcript_path": project + "/.claude/projects/4f1c2a9e-8d7b-4c3e-9a10-2b5e6f7d8c91.jsonl",
    "cwd": project,
    "model": {"id": "claude-opus-4-1-20250805", "display_name": "Opus"},
    "workspace": {"current_dir": project, "project_dir": project},
    "version": "2.0.14",
    "output_style": {"name": "default"},
    "cost": {"total_cost_usd": 1.2345, "total_duration_ms": 845123, "total_api_duration_ms": 231456,
             "total_lines_added": 412, "total_lines_removed": 97},
    "exceeds_200k_tokens": False,
    "context_window": {"current_usage": {"input_tokens": 5321, "output_tokens": 1204,
                                         "cache_creation_input_tokens": 2048,
                                         "cache_read_input_tokens": 60211},
                       "context_window_size": 200000},
    "rate_limits": {"five_hour": {"used_percentage": 42.5, "resets_at": 1767620000},
                    "seven_day": {"used_percentage": 13.25, "resets_at": 1768100000}},
}
text = json.dumps(doc, indent=2)
doc["padding"] = "x" * max(0, 2048 - len(text) - 16)
with open(out, "w") as f:
    f.write(json.dumps(doc, indent=2))
PY

export HOME="$work/home" CLAUDE_CONFIG_DIR="$work/claude"
unset QUENFOLD_CLAUDE_CONFIG_DIR QUENFOLD_CLAUDE_STATUS_CACHE DISPLAY
"$exe" capture-claude-status < "$work/input.json" > /dev/null
[ -f "$work/claude/quenfold-status.json" ] || { echo "the hook wrote no cache" >&2; exit 1; }

# Taking turns, so load from elsewhere on the machine weighs on both alike.
{ read -r empty_us; read -r hook_us; } < <("$work/runner" "$runs" "$work/input.json" \
    "$work/empty" -- "$exe" capture-claude-status)
echo "input bytes:        $(wc -c < "$work/input.json")"
echo "empty C program:    median ${empty_us} us over $runs runs"
echo "capture-claude-status: median ${hook_us} us over $runs runs"
awk -v h="$hook_us" -v e="$empty_us" 'BEGIN { printf "ratio:              %.2f (limit 3.00)\n", h / e; exit !(h <= 3 * e) }'
