#!/usr/bin/python3
"""Times the writers against their peers on the same 24-megapixel pixels and prints the
ratios against the goals. Called by bench/write_compare.sh.

JPEG, whole process on the same PPM: thumbchain-cli at quality 92 (4:4:4, the rule for 90
and above) against cjpeg -quality 92 -sample 1x1, and both at 4:2:0 (cjpeg's default).
PNG, in memory on the same pixels: the writer's own figures from the benchmark JSON against
OpenCV's imencode, each pair with the same zlib level, strategy and row filters (OpenCV given
a level: libpng's filter choice with Z_DEFAULT_STRATEGY; OpenCV by default: level 1, sub,
Z_RLE), beside the command line's default (level 6, libpng's choice of filters and strategy).
PNG, whole process at level 6 without row filters (libvips' pngsave default): thumbchain-cli
from the PPM against vips copy from a .v file (raw pixels, mapped), at one thread."""

import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

import cv2
from PIL import Image


def median_ms(fn, runs):
    fn()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1e3)
    return statistics.median(times)


def process_ms(cmd, runs):
    return median_ms(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, check=True), runs)


def alternate_ms(ours_cmd, peer_cmd, runs, env):
    """Median ms of two whole processes, run one after the other in each round."""
    def once(cmd):
        t = time.perf_counter()
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        return (time.perf_counter() - t) * 1e3
    once(ours_cmd)
    once(peer_cmd)
    o, p = [], []
    for _ in range(runs):
        o.append(once(ours_cmd))
        p.append(once(peer_cmd))
    return statistics.median(o), statistics.median(p)


def ours(json_path):
    with open(json_path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/omp:")[0]
        unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
        out[name] = b["real_time"] * unit
    return out


def tjbench_ms(ppm, quality, subsamp):
    """Milliseconds per compression of libjpeg-turbo's benchmark (its mean over 3 s)."""
    r = subprocess.run(["tjbench", ppm, str(quality), "-subsamp", subsamp, "-componly",
                        "-nowrite", "-benchtime", "3", "-warmup", "1"],
                       capture_output=True, text=True, check=True)
    m = re.search(r"Compress\s+-->\s+Frame rate:\s+([0-9.]+) fps", r.stdout)
    return 1000.0 / float(m.group(1)) if m else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--inputs", required=True)
    p.add_argument("--ours", required=True)
    p.add_argument("--cli", required=True)
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    png = os.path.join(a.inputs, "picture.png")
    ppm = os.path.join(a.inputs, "picture.ppm")
    if not os.path.exists(ppm):
        Image.open(png).convert("RGB").save(ppm)
    rgb = cv2.imread(png, cv2.IMREAD_COLOR)
    figures = ours(a.ours)
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as d:
        out = os.path.join(d, "out.jpg")
        cli444 = process_ms([a.cli, ppm, out], a.runs)
        cjpeg444 = process_ms(["cjpeg", "-quality", "92", "-sample", "1x1", "-outfile", out, ppm],
                              a.runs)
        cli420 = process_ms([a.cli, "--quality", "89", ppm, out], a.runs)
        cjpeg420 = process_ms(["cjpeg", "-quality", "89", "-outfile", out, ppm], a.runs)
        load = process_ms([a.cli, ppm], a.runs)
        vfile = os.path.join(d, "picture.v")
        subprocess.run(["vips", "copy", ppm, vfile], check=True)
        png_out = os.path.join(d, "out.png")
        env1 = dict(os.environ, VIPS_CONCURRENCY="1", OMP_NUM_THREADS="1")
        cli_none, vips_none = alternate_ms(
            [a.cli, "--png-filter", "none", "--compression", "6", ppm, png_out],
            ["vips", "copy", vfile, png_out + "[compression=6]"], a.runs, env1)
    tj444 = tjbench_ms(ppm, 92, "444")
    tj420 = tjbench_ms(ppm, 92, "420")
    cv6 = median_ms(lambda: cv2.imencode(".png", rgb, [cv2.IMWRITE_PNG_COMPRESSION, 6]), a.runs)
    cv1 = median_ms(lambda: cv2.imencode(".png", rgb), a.runs)
    rows = [
        ("JPEG q92 4:4:4, whole process (load PPM + write)", "cjpeg -sample 1x1", cli444,
         cjpeg444, 1.05),
        ("JPEG q89 4:2:0, whole process (load PPM + write)", "cjpeg", cli420, cjpeg420, 1.05),
        # cjpeg streams rows from the file and never holds the picture; the writer alone
        # against libjpeg-turbo's own compressor on pixels in memory is like with like.
        ("JPEG q92 4:4:4, in memory (the writer alone)", "tjbench -componly",
         figures.get("Write/Jpeg92", 0), tj444, 1.05),
        ("JPEG q92 4:2:0, in memory (the writer alone)", "tjbench -componly",
         figures.get("Write/Jpeg92_420", 0), tj420, 1.05),
        ("PNG level 6, libpng's filters, Z_DEFAULT_STRATEGY, in memory",
         "cv2.imencode level 6", figures.get("Write/Png6_default_strategy", 0), cv6, 1.0),
        ("PNG level 1, sub, Z_RLE, in memory (--compression 1 --png-filter sub "
         "--png-strategy rle)", "cv2.imencode default", figures.get("Write/Png1_sub_rle", 0),
         cv1, 1.0),
        ("PNG level 1, sub, Z_RLE, in memory, --png-parallel (bands deflated into one "
         "stream, here on one thread)", "cv2.imencode default",
         figures.get("Write/Png1_sub_rle_parallel", 0), cv1, 1.0),
        ("PNG level 6, no filter, whole process (load PPM + write; --png-filter none)",
         "vips copy .v to png[compression=6]", cli_none, vips_none, 1.0),
        ("PNG, the command line's default (level 6, libpng's filters, Z_FILTERED), in memory",
         "cv2.imencode level 6", figures.get("Write/Png", 0), cv6, None),
        ("PNG level 1, libpng's filters, Z_FILTERED, in memory", "cv2.imencode default",
         figures.get("Write/Png1", 0), cv1, None),
    ]
    print("| Write | Peer | ours ms | peer ms | ratio | goal | met |")
    print("|---|---|---|---|---|---|---|")
    for name, peer, o, q, goal in rows:
        r = o / q if q else 0
        if goal is None:  # not like with like: shown for the cost of the defaults
            print("| %s | %s | %.1f | %.1f | %.2f | - | - |" % (name, peer, o, q, r))
            continue
        print("| %s | %s | %.1f | %.1f | %.2f | <= %.2f | %s |"
              % (name, peer, o, q, r, goal, "yes" if r <= goal else "**no**"))
    print("\nIn-process JPEG q92 4:4:4 writer alone: %.1f ms; 4:2:0: %.1f ms; the command line's"
          " PPM load alone: %.1f ms (whole process)"
          % (figures.get("Write/Jpeg92", 0), figures.get("Write/Jpeg92_420", 0), load))


if __name__ == "__main__":
    main()
