#!/usr/bin/python3
"""Times the peers (OpenCV, Pillow in-process; djpeg whole-process) on the bench inputs,
reads thumbchain's figures of the same run from the benchmark's JSON, and prints the ratios
against the goals. Called by bench/compare.sh."""

import argparse
import json
import os
import statistics
import subprocess
import time

import cv2
import numpy as np
from PIL import Image


def median_ms(fn, runs):
    fn()  # warm-up: caches, lazy initialisation, page faults of the first allocation
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1e3)
    return statistics.median(times)


def process_ms(cmd, runs):
    def run():
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return median_ms(run, runs)


def ours(json_path):
    """Median real time in ms of each benchmark, keyed by (name, threads)."""
    with open(json_path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        base, _, rest = name.partition("/omp:")
        threads = int(rest.split("/")[0])
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        key = (base, threads)
        # With repetitions the median aggregate comes last and wins.
        out[key] = b["real_time"] * scale
        if "peak_x_image" in b:
            out[(base + ":peak_x_image", threads)] = b["peak_x_image"]
            out[(base + ":peak_MB", threads)] = b["peak_MB"]
    return out


def peers(inputs, threads, runs):
    cv2.setNumThreads(threads)
    bmp = os.path.join(inputs, "picture.bmp")
    img = cv2.imread(bmp, cv2.IMREAD_COLOR)
    lut = np.array([(255 - i) for i in range(256)], dtype=np.uint8)
    k5 = np.full((5, 5), -1.0 / 24, dtype=np.float32)
    k5[2, 2] = 2.0

    def lumsat():
        hsv = cv2.cvtColor(img, cv2.COLOR_BGR2HSV)
        h, s, v = cv2.split(hsv)
        s = cv2.equalizeHist(s)
        v = cv2.equalizeHist(v)
        return cv2.cvtColor(cv2.merge((h, s, v)), cv2.COLOR_HSV2BGR)

    def gif_rgb():
        with Image.open(os.path.join(inputs, "picture.gif")) as im:
            return im.convert("RGB")

    r = {}
    r["jpeg_inproc"] = median_ms(lambda: cv2.imread(os.path.join(inputs, "baseline.jpg")), runs)
    r["jpeg_prog_inproc"] = median_ms(
        lambda: cv2.imread(os.path.join(inputs, "progressive.jpg")), runs)
    r["png"] = median_ms(lambda: cv2.imread(os.path.join(inputs, "picture.png")), runs)
    r["bmp"] = median_ms(lambda: cv2.imread(bmp), runs)
    r["gif"] = median_ms(gif_rgb, runs)
    r["blur"] = median_ms(
        lambda: cv2.GaussianBlur(img, (9, 9), 1.0, borderType=cv2.BORDER_REPLICATE), runs)
    r["lut"] = median_ms(lambda: cv2.LUT(img, lut), runs)
    r["filter2d"] = median_ms(lambda: cv2.filter2D(img, -1, k5), runs)
    r["hsv_eq"] = median_ms(lumsat, runs)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--inputs", required=True)
    ap.add_argument("--ours", required=True, help="thumbchain-bench JSON output")
    ap.add_argument("--cli", required=True)
    ap.add_argument("--threads", type=int, required=True)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()

    o = ours(a.ours)
    jpg = os.path.join(a.inputs, "baseline.jpg")
    whole = {
        "djpeg": process_ms(["djpeg", "-ppm", "-outfile", "/dev/null", jpg], a.runs),
        "cli": process_ms([a.cli, "--params", jpg], a.runs),
    }
    thread_counts = sorted({1, a.threads})
    p = {t: peers(a.inputs, t, a.runs) for t in thread_counts}

    print("\nWhole process, 24 MP baseline JPEG (median of %d):" % a.runs)
    print("  djpeg -ppm -outfile /dev/null      %8.1f ms" % whole["djpeg"])
    print("  thumbchain-cli --params            %8.1f ms   ratio %.2f  (goal <= 1.05)"
          % (whole["cli"], whole["cli"] / whole["djpeg"]))

    rows = [
        # (label, our benchmark, peer key, goal, peer label)
        ("JPEG baseline, in-process", "Load/BaselineJpeg", "jpeg_inproc", None, "cv2.imread"),
        ("JPEG progressive, in-process", "Load/ProgressiveJpeg", "jpeg_prog_inproc", None,
         "cv2.imread"),
        ("PNG", "Load/Png", "png", 1.05, "cv2.imread"),
        ("BMP", "Load/Bmp", "bmp", 1.0, "cv2.imread"),
        ("GIF to RGB", "Load/Gif", "gif", 1.0, "PIL open+convert"),
        ("Blur sigma 1", "Filter/Blur", "blur", 1.0, "GaussianBlur 9x9"),
        ("BrightnessContrast (table)", "Filter/BrightnessContrast", "lut", 1.2, "LUT"),
        ("GammaCorrect (table)", "Filter/GammaCorrect", "lut", 1.2, "LUT"),
        ("IntensityRGBAll (table)", "Filter/IntensityRGBAll", "lut", 1.2, "LUT"),
        ("Temperature (table)", "Filter/Temperature", "lut", 1.2, "LUT"),
        ("Sharpen h=2", "Filter/Sharpen", "filter2d", 1.0, "filter2D 5x5"),
        ("LumSat equalisation", "Filter/LumSatHistogram", "hsv_eq", 1.0, "HSV+2 equalizeHist"),
    ]
    for t in thread_counts:
        print("\nIn-process, 24 MP, %d thread%s (ours: median of the bench's repetitions):"
              % (t, "" if t == 1 else "s"))
        print("  %-30s %10s %10s %7s %6s  %s" % ("operation", "ours ms", "peer ms", "ratio",
                                                 "goal", "peer"))
        for label, mine, key, goal, peer in rows:
            m = o.get((mine, t))
            q = p[t][key]
            if m is None:
                print("  %-30s %10s %10.1f" % (label, "-", q))
                continue
            ratio = m / q
            verdict = "" if goal is None else ("ok" if ratio <= goal else "MISSED")
            print("  %-30s %10.1f %10.1f %7.2f %6s  %s %s" % (
                label, m, q, ratio, "-" if goal is None else "<=%.2f" % goal, peer, verdict))

    print("\nBuffer, 24 MP ie24RGB (ours; the memcpy pass is the memory system's bound):")
    for t in thread_counts:
        ref = o.get(("Ref/Memcpy", t))
        for label, mine in (("copy", "Buffer/Copy"), ("fill", "Buffer/Fill"),
                            ("convert to ie32RGB", "Buffer/ConvertTo32RGB")):
            m = o.get((mine, t))
            if m is not None and ref:
                print("  %2d thread%s %-20s %8.2f ms = %.2f x one memcpy pass (%.2f ms)"
                      % (t, " " if t == 1 else "s", label, m, m / ref, ref))

    n = a.threads
    print("\nChain (ours):")
    a1, an = o.get(("Apply/Nine", 1)), o.get(("Apply/Nine", n))
    if a1 and an:
        goal = 0.7 * min(n, 8)
        print("  Apply, nine filters, 24 MP        1 thread %8.1f ms, %d threads %8.1f ms, "
              "speedup %.2f (goal >= %.1f) %s" % (a1, n, an, a1 / an, goal,
                                                 "ok" if a1 / an >= goal else "MISSED"))
    for t in thread_counts:
        pr, ap_ = o.get(("Process/Thumbnail750x500", t)), o.get(("Apply/Nine", t))
        if pr and ap_:
            print("  Process 750x500 / Apply, %2d thread%s  %8.2f ms / %8.1f ms = 1/%.0f "
                  "(goal <= 1/40) %s" % (t, " " if t == 1 else "s", pr, ap_, ap_ / pr,
                                         "ok" if ap_ / pr >= 40 else "MISSED"))
        x = o.get(("Apply/PeakMemory:peak_x_image", t))
        if x:
            print("  Apply peak resident, %2d thread%s    %6.0f MB = %.2f x the 72 MB image "
                  "(goal <= 6) %s" % (t, " " if t == 1 else "s",
                                      o[("Apply/PeakMemory:peak_MB", t)], x,
                                      "ok" if x <= 6 else "MISSED"))


if __name__ == "__main__":
    main()
