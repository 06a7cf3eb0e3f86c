#!/usr/bin/python3
"""Batch road against libvips: a folder of photos resized to 1600 px wide and written as
JPEG (quality 92) and as PNG (zlib level 6 unless --level), by thumbchain-cli --jobs N
against vipsthumbnail at the same thread count (its PNG through pngsave at the same
compression, no row filter, as vips copy writes), whole processes, alternately, median of
the runs; wall seconds, and the CPU seconds of all threads beside them. The outputs go to
/dev/shm when it exists.

The inputs are synthesised once (smooth colour fields, edges and sensor grain, 6000 x 4000,
written as JPEG quality 90 4:2:0 by OpenCV) into $THUMBCHAIN_BATCH_INPUTS, else
$TMPDIR/thumbchain-batch-inputs: the shared corpus holds too few large photos.

Threads: at one thread ours runs --jobs 1 with OMP_NUM_THREADS=1 and libvips with
VIPS_CONCURRENCY=1, both held on one core by taskset (libvips' write-behind thread would
otherwise encode on a second core); at T threads ours runs --jobs T with OMP_NUM_THREADS=T
(T inputs at once, one thread each) and libvips VIPS_CONCURRENCY=T, one vipsthumbnail
process for the whole folder as its users run it.

Library use: compare.py calls measure(cli, threads, runs) -> rows (dicts with the keys
of ROW_KEYS). Alone: bench/batch_compare.py --cli build-bench/thumbchain-cli [--threads 1,15]
[--runs 3] [--count 50] [--level 6] [--png-filter none]."""

import argparse
import glob
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

ROW_KEYS = ("goal", "threads", "ours_cmd", "peer_cmd", "settings", "ours_s", "peer_s",
            "ours_cpu_s", "peer_cpu_s", "ratio", "goal_ratio")

WIDTH = 1600
QUALITY = 92
_INPUT_VERSION = "1"  # bump when the synthesis changes


def _synthesise(path, seed, width=6000, height=4000):
    import cv2
    import numpy as np

    rng = np.random.default_rng(seed)
    # Large soft areas (sky, walls), a middle scale (foliage, objects), then a few hard edges.
    img = np.zeros((height, width, 3), np.float32)
    for cells, amp in ((6, 90.0), (40, 40.0), (300, 14.0)):
        small = rng.uniform(-amp, amp, (max(2, cells * height // width), cells, 3))
        img += cv2.resize(small.astype(np.float32), (width, height),
                          interpolation=cv2.INTER_CUBIC)
    img += np.float32(128)
    for _ in range(40):
        x0, y0 = int(rng.integers(0, width)), int(rng.integers(0, height))
        x1, y1 = x0 + int(rng.integers(50, 1500)), y0 + int(rng.integers(50, 1000))
        img[y0:y1, x0:x1] += rng.uniform(-40, 40, 3).astype(np.float32)
    img += rng.normal(0, 3.0, img.shape).astype(np.float32)
    np.clip(img, 0, 255, out=img)
    # OpenCV's JPEG writer subsamples chroma 4:2:0, as cameras do.
    cv2.imwrite(path, img.astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, 90])


def make_inputs(folder=None, count=50):
    """The input photos (paths, sorted), synthesised on first use."""
    folder = folder or os.environ.get("THUMBCHAIN_BATCH_INPUTS") or os.path.join(
        tempfile.gettempdir(), "thumbchain-batch-inputs")
    os.makedirs(folder, exist_ok=True)
    stamp = os.path.join(folder, "version")
    have = open(stamp).read().strip() if os.path.exists(stamp) else ""
    if have != _INPUT_VERSION:
        for f in glob.glob(os.path.join(folder, "photo-*.jpg")):
            os.remove(f)
    paths = []
    for i in range(count):
        p = os.path.join(folder, "photo-%03d.jpg" % i)
        if not os.path.exists(p):
            _synthesise(p + ".part.jpg", 1000 + i)
            os.replace(p + ".part.jpg", p)
        paths.append(p)
    with open(stamp, "w") as f:
        f.write(_INPUT_VERSION + "\n")
    return paths


def _env(**extra):
    env = dict(os.environ)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def _run_s(cmd, env):
    """Wall and CPU seconds (user + system, all threads) of one whole process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def _one_core():
    """The command prefix that keeps a process and all its threads on one core: libvips
    writes behind its pipeline on a thread of its own even at VIPS_CONCURRENCY=1."""
    if not shutil.which("taskset"):
        return []
    return ["taskset", "-c", str(max(os.sched_getaffinity(0)))]


def _commands(cli, threads, inputs, out, fmt, level, png_filter):
    jobs = 1 if threads == 1 else threads
    ours = [cli, "--jobs", str(jobs), "--out-dir", out, "--format", fmt,
            "--filter", "resample:%d,-1,lanczos3" % WIDTH]
    if fmt == "jpg":
        ours += ["--quality", str(QUALITY)]
        save = "[Q=%d]" % QUALITY
    else:
        ours += ["--compression", str(level)]
        if png_filter:
            ours += ["--png-filter", png_filter]
        save = "[compression=%d]" % level
    ours += inputs
    pin = _one_core() if threads == 1 else []
    ours = pin + ours
    peer = pin + ["vipsthumbnail", "--size", "%dx" % WIDTH, "-o",
            os.path.join(out, "%s." + fmt + save)] + inputs
    envs = (_env(OMP_NUM_THREADS=1 if threads == 1 else threads),
            _env(VIPS_CONCURRENCY=threads))
    return ours, peer, envs


def measure(cli, threads, runs=3, inputs=None, formats=("jpg", "png"), level=6,
            png_filter="none", count=50):
    """Rows of the batch comparison at one thread count: one row a format."""
    inputs = inputs or make_inputs(count=count)
    rows = []
    for fmt in formats:
        # Outputs in memory: our writer makes each file durable (fsync) before it renames it
        # into place and libvips does not; the figures are the two programs' work, not the
        # disk's.
        tmp = tempfile.mkdtemp(prefix="thumbchain-batch-out-",
                               dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        try:
            ours_cmd, peer_cmd, (ours_env, peer_env) = _commands(
                cli, threads, inputs, tmp, fmt, level, png_filter)
            ours_t, peer_t = [], []
            # A warm-up of each, then alternately, so that load changes touch both alike.
            _run_s(ours_cmd, ours_env)
            _run_s(peer_cmd, peer_env)
            for _ in range(runs):
                ours_t.append(_run_s(ours_cmd, ours_env))
                peer_t.append(_run_s(peer_cmd, peer_env))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        o, p = statistics.median(t[0] for t in ours_t), statistics.median(t[0] for t in peer_t)
        ocpu = statistics.median(t[1] for t in ours_t)
        pcpu = statistics.median(t[1] for t in peer_t)
        if fmt == "jpg":
            settings = "quality %d, lanczos3 to %d px wide" % (QUALITY, WIDTH)
        else:
            settings = "zlib level %d, ours filter %s, vips filter none, lanczos3 to %d px" % (
                level, png_filter or "adaptive", WIDTH)
        rows.append({
            "goal": "Batch %d photos -> %s" % (len(inputs), fmt.upper()),
            "threads": threads,
            "ours_cmd": "thumbchain-cli --jobs %d" % (1 if threads == 1 else threads),
            "peer_cmd": "vipsthumbnail (VIPS_CONCURRENCY=%d)" % threads,
            "settings": settings,
            "ours_s": o,
            "peer_s": p,
            "ours_cpu_s": ocpu,
            "peer_cpu_s": pcpu,
            "ratio": o / p if p else float("nan"),
            "goal_ratio": 1.0,
        })
    return rows


def print_table(rows):
    print("| Batch | threads | ours s (CPU s) | vipsthumbnail s (CPU s) | ratio | goal | met |"
          " settings |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %d | %.2f (%.1f) | %.2f (%.1f) | %.2f | <= %.2f | %s | %s |" % (
            r["goal"], r["threads"], r["ours_s"], r["ours_cpu_s"], r["peer_s"], r["peer_cpu_s"],
            r["ratio"], r["goal_ratio"], "yes" if r["ratio"] <= r["goal_ratio"] else "**no**",
            r["settings"]))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cli", required=True)
    p.add_argument("--threads", default="1,%d" % os.cpu_count(),
                   help="comma-separated thread counts (default: 1 and all cores)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--count", type=int, default=50)
    p.add_argument("--level", type=int, default=6)
    p.add_argument("--png-filter", default="none",
                   help="our --png-filter (vips writes filter none); '' for our default")
    p.add_argument("--formats", default="jpg,png")
    a = p.parse_args()
    inputs = make_inputs(count=a.count)
    print("Load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    rows = []
    for t in (int(x) for x in a.threads.split(",")):
        rows += measure(a.cli, t, a.runs, inputs, tuple(a.formats.split(",")), a.level,
                        a.png_filter)
    print_table(rows)
    print("Load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
