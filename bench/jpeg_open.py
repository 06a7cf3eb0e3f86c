#!/usr/bin/python3
"""Opening a JPEG as a whole process: `djpeg -ppm -outfile /dev/null` against
`thumbchain-cli --params`, run alternately, once with transparent huge pages disabled for the
process (prctl PR_SET_THP_DISABLE, inherited through exec: the machine's "never" without
touching the machine-wide setting) and once under the machine's own setting.

    measure(cli, djpeg, jpeg_path, runs) -> dict   (for bench/compare.py)
    bench/jpeg_open.py --cli build-bench/thumbchain-cli [--djpeg djpeg] [--runs N] JPEG
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time

PR_SET_THP_DISABLE = 41


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _disable_thp():
    """Runs in the child between fork and exec."""
    if _libc().prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        os._exit(126)


def machine_thp():
    """The machine's setting, the bracketed word of the sysfs file ("madvise", "always")."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            text = f.read()
        return text[text.index("[") + 1:text.index("]")]
    except (OSError, ValueError):
        return "unknown"


def _thp_disabled_in_child():
    """True when the wrapper really turns huge pages off (the kernel reports it per process)."""
    out = subprocess.run(["grep", "THP_enabled", "/proc/self/status"], capture_output=True,
                         text=True, preexec_fn=_disable_thp, check=False).stdout
    return out.split()[-1:] == ["0"]


def _run(cmd, no_thp):
    """(wall ms, CPU ms in user and kernel mode) of one run of cmd, output discarded."""
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            if no_thp:
                _disable_thp()
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter() - t) * 1e3
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        raise RuntimeError("%s failed (status %d)" % (" ".join(cmd), status))
    return wall, (usage.ru_utime + usage.ru_stime) * 1e3


def measure(cli, djpeg, jpeg_path, runs):
    """Median wall-clock ms of each command in each mode, and ours / djpeg.

    Returns {"never": {"djpeg": ms, "ours": ms, "ratio": r, "djpeg_cpu": ms, "ours_cpu": ms},
    <machine setting>: {...},
    "runs": runs, "machine_thp": setting}. Within a run the four commands alternate, so a
    change in the machine's load shows in both figures of a ratio alike."""
    commands = {
        "djpeg": [djpeg, "-ppm", "-outfile", os.devnull, jpeg_path],
        "ours": [cli, "--params", jpeg_path],
    }
    if not _thp_disabled_in_child():
        raise RuntimeError("prctl(PR_SET_THP_DISABLE) did not take effect")
    setting = machine_thp()
    modes = {"never": True, setting: False}
    times = {(m, k): [] for m in modes for k in commands}
    for mode, no_thp in modes.items():  # warm-up: the file and the programs in the page cache
        for cmd in commands.values():
            _run(cmd, no_thp)
    for _ in range(runs):
        for mode, no_thp in modes.items():
            for key, cmd in commands.items():
                times[(mode, key)].append(_run(cmd, no_thp))
    result = {"runs": runs, "machine_thp": setting}
    for mode in modes:
        m = {}
        for key in commands:
            m[key] = statistics.median(w for w, _ in times[(mode, key)])
            m[key + "_cpu"] = statistics.median(c for _, c in times[(mode, key)])
        m["ratio"] = m["ours"] / m["djpeg"]
        result[mode] = m
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", required=True, help="thumbchain-cli to time")
    ap.add_argument("--djpeg", default="djpeg")
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("jpeg")
    a = ap.parse_args()
    before = "%.2f %.2f %.2f" % os.getloadavg()
    r = measure(a.cli, a.djpeg, a.jpeg, a.runs)
    print("Whole process, %s, median of %d runs alternating (load average %s before, %s after)"
          % (os.path.basename(a.jpeg), a.runs, before, "%.2f %.2f %.2f" % os.getloadavg()))
    print("  %-22s %18s %28s %7s" % ("", "djpeg -ppm ms", "thumbchain-cli --params ms",
                                       "ratio"))
    for mode in ("never", r["machine_thp"]):
        m = r[mode]
        label = "THP never (prctl)" if mode == "never" else "THP %s (machine)" % mode
        print("  %-22s %8.1f (cpu %5.1f) %18.1f (cpu %5.1f) %7.3f"
              % (label, m["djpeg"], m["djpeg_cpu"], m["ours"], m["ours_cpu"], m["ratio"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
