#!/usr/bin/python3
"""Times the writers against their peers on the same 24-megapixel pixels and prints the
ratios against the goals. Called by bench/write_compare.sh.

JPEG, whole process on the same PPM: thumbchain-cli at quality 92 (4:4:4, the rule for 90
and above) against cjpeg -quality 92 -sample 1x1, and both at 4:2:0 (cjpeg's default).
PNG, in memory on the same pixels: the writer's own figure from the benchmark JSON against
OpenCV's imencode at the same zlib level (6) and at OpenCV's default (1)."""

import argparse
import json
import os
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
    cv6 = median_ms(lambda: cv2.imencode(".png", rgb, [cv2.IMWRITE_PNG_COMPRESSION, 6]), a.runs)
    cv1 = median_ms(lambda: cv2.imencode(".png", rgb), a.runs)
    rows = [
        ("JPEG q92 4:4:4, whole process (load PPM + write)", "cjpeg -sample 1x1", cli444,
         cjpeg444, 1.05),
        ("JPEG q89 4:2:0, whole process (load PPM + write)", "cjpeg", cli420, cjpeg420, 1.05),
        ("PNG level 6, in memory", "cv2.imencode level 6", figures.get("Write/Png", 0), cv6, 1.0),
        ("PNG level 1, in memory", "cv2.imencode default (1)", figures.get("Write/Png1", 0), cv1,
         1.0),
    ]
    print("| Write | Peer | ours ms | peer ms | ratio | goal | met |")
    print("|---|---|---|---|---|---|---|")
    for name, peer, o, q, goal in rows:
        r = o / q if q else 0
        print("| %s | %s | %.1f | %.1f | %.2f | <= %.2f | %s |"
              % (name, peer, o, q, r, goal, "yes" if r <= goal else "**no**"))
    print("\nIn-process JPEG q92 4:4:4 writer alone: %.1f ms; 4:2:0: %.1f ms; the command line's"
          " PPM load alone: %.1f ms (whole process)"
          % (figures.get("Write/Jpeg92", 0), figures.get("Write/Jpeg92_420", 0), load))


if __name__ == "__main__":
    main()
