"""Runs the program, lets it settle, and prints PSS and CPU of its process tree.

Called by footprint-bench.sh on a private display."""

import array
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def children_of():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents.setdefault(ppid, []).append(int(entry))
    return parents


def tree(root):
    parents = children_of()
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(parents.get(pid, []))
    return found


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup_kib(pid):
    """Pss and its anonymous, file and shared-memory parts, in KiB."""
    out = {"Pss": 0, "Pss_Anon": 0, "Pss_File": 0, "Pss_Shmem": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(":")[0]
                if key in out:
                    out[key] = int(line.split()[1])
    except OSError:
        pass
    return out


def resident_frames(pid):
    """The physical frames the process has resident, from its page map (root only).

    Shared library pages are shared with every other program that maps them, so
    PSS falls while other WebKit programs run on the machine. Counting each of
    our frames once gives the figure the program would have alone."""
    frames = set()
    try:
        with open(f"/proc/{pid}/smaps") as smaps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            start = end = 0
            for line in smaps:
                head = line.split()
                if "-" in head[0] and len(head) >= 5 and not line[0].isupper():
                    start, end = (int(x, 16) for x in head[0].split("-"))
                elif head[0] == "Rss:" and int(head[1]) > 0:
                    pagemap.seek(start // 4096 * 8)
                    entries = array.array("Q", pagemap.read((end - start) // 4096 * 8))
                    frames.update(e & PFN_MASK for e in entries if e & PRESENT)
    except OSError:
        return None
    if frames == {0}:
        return None  # frame numbers hidden: not root
    frames.discard(0)
    return frames


def largest_mappings(pid, count):
    """The mapped files (or kinds of anonymous memory) holding most of the PSS."""
    sizes = {}
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            what = ""
            for line in smaps:
                head = line.split()
                if "-" in head[0] and len(head) >= 5 and not line[0].isupper():
                    what = " ".join(head[5:]) or "[anonymous]"
                elif head[0] == "Pss:":
                    sizes[what] = sizes.get(what, 0) + int(head[1])
    except OSError:
        return []
    return sorted(sizes.items(), key=lambda item: -item[1])[:count]


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def main():
    exe = sys.argv[1]
    settle = float(os.environ.get("QF_SETTLE_SECONDS", "20"))
    window = float(os.environ.get("QF_CPU_SECONDS", "60"))
    top = int(os.environ.get("QF_TOP_MAPPINGS", "8"))
    home = tempfile.mkdtemp(prefix="qf-footprint-")
    env = {
        "HOME": home,
        "XDG_RUNTIME_DIR": os.environ["XDG_RUNTIME_DIR"],
        "DISPLAY": os.environ["DISPLAY"],
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        # No codex, claude or WorkBuddy here: the providers report themselves unavailable.
        "PATH": "/usr/bin:/bin",
        "LANG": "C.UTF-8",
    }
    program = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        if program.poll() is not None:
            sys.exit(f"the program ended early with status {program.returncode}")
        pids = tree(program.pid)
        start = {pid: cpu_ticks(pid) for pid in pids}
        began = time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - began
        pids = tree(program.pid)
        total_pss = 0
        total_cpu = 0
        print(f"{'pid':>8}  {'process':<16} {'PSS MiB':>8} {'anon':>7} {'file':>7} "
              f"{'shmem':>7} {'CPU s':>7}")
        for pid in pids:
            rollup = rollup_kib(pid)
            pss = rollup["Pss"]
            used = (cpu_ticks(pid) - start.get(pid, 0)) / TICKS
            total_pss += pss
            total_cpu += used
            print(f"{pid:>8}  {name(pid):<16} {pss / 1024:>8.1f} "
                  f"{rollup['Pss_Anon'] / 1024:>7.1f} {rollup['Pss_File'] / 1024:>7.1f} "
                  f"{rollup['Pss_Shmem'] / 1024:>7.1f} {used:>7.2f}")
            for what, kib in largest_mappings(pid, top):
                print(f"{'':>10}{kib / 1024:>8.1f}  {what}")
        union = set()
        for pid in pids:
            frames = resident_frames(pid)
            if frames is None:
                union = None
                break
            union |= frames
        print(f"processes: {len(pids)}")
        print(f"total PSS: {total_pss / 1024:.1f} MiB (shared pages split with every other "
              f"program that maps them)")
        if union is not None:
            print(f"total PSS as if alone: {len(union) * 4 / 1024:.1f} MiB "
                  f"(each resident page of the program's processes once; goal: under 150 MiB)")
        print(f"CPU over {elapsed:.0f} s: {total_cpu:.2f} s, "
              f"{100 * total_cpu / elapsed:.2f} % of one core")
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
