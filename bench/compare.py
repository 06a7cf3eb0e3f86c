#!/usr/bin/python3
"""Prints the goals' table: for each goal, thumbchain's figure and its peer's from the same
run, the ratio, the goal and whether it is met, at one thread and at all cores. Our figures
come from the benchmarks' JSON (thumbchain-bench, thumbchain-bench-window once per thread
count); the peers are timed here on the same inputs. With --earlier, the in-process
comparisons of the earlier goals follow as a second section. Called by bench/compare.sh."""

import argparse
import json
import os
import statistics
import sys
import time

import cv2
import numpy as np
from PIL import Image

NOT_MEASURED = "not measured"


def median_ms(fn, runs):
    fn()  # warm-up: caches, lazy initialisation, page faults of the first allocation
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1e3)
    return statistics.median(times)


def split_name(name):
    """'Filter/Blur/omp:4/real_time' -> ('Filter/Blur', {'omp': '4'})."""
    base, args = [], {}
    for part in name.split("/"):
        if ":" in part:
            k, v = part.split(":", 1)
            if k not in ("iterations", "repeats", "min_time"):
                args[k] = v
        elif part != "real_time":
            base.append(part)
    return "/".join(base), args


def read_benchmarks(json_path, key_arg):
    """Median real time in ms and counters of each benchmark in a Google Benchmark JSON,
    keyed by (name, int(value of the argument key_arg), or None without it); the counters
    of a "max" aggregate, where the benchmark has one, as max_<counter>."""
    with open(json_path) as f:
        data = json.load(f)
    out, most = {}, {}
    for b in data["benchmarks"]:
        aggregate = b.get("aggregate_name") if b.get("run_type") == "aggregate" else None
        if aggregate not in (None, "median", "max"):
            continue
        if b.get("error_occurred"):
            continue
        base, args = split_name(b.get("run_name", b["name"]))
        arg = int(args[key_arg]) if key_arg in args else None
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        counters = {k: v for k, v in b.items() if isinstance(v, (int, float)) and k not in (
            "real_time", "cpu_time", "iterations", "repetitions", "repetition_index",
            "threads", "family_index", "per_family_instance_index")}
        if aggregate == "max":
            most[(base, arg)] = {"max_" + k: v for k, v in counters.items()}
        else:
            # With repetitions the median aggregate comes after the runs and wins.
            out[(base, arg)] = {"ms": b["real_time"] * scale, **counters}
    for key, counters in most.items():
        out.setdefault(key, {}).update(counters)
    # One repetition has no aggregates: its own counters are their maximum.
    for figures in out.values():
        for k in [k for k in figures if not k.startswith("max_") and k != "ms"]:
            figures.setdefault("max_" + k, figures[k])
    return out


class Table:
    """The goals' table in Markdown: one row a measurement, a cell group a thread count."""

    def __init__(self, thread_counts):
        self.threads = thread_counts
        self.rows = []

    def add(self, goal, measure, peer, limit, cells):
        """cells: thread count -> (figures, ratio, verdict); a missing count is not measured."""
        self.rows.append((goal, measure, peer, limit, cells))

    def print(self):
        head = ["#", "Measure", "Peer", "Goal"]
        for t in self.threads:
            name = "1 thread" if t == 1 else "%d threads" % t
            head += [name + ": ours / peer", "ratio", "met"]
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for goal, measure, peer, limit, cells in self.rows:
            line = [str(goal), measure, peer, limit]
            for t in self.threads:
                line += list(cells.get(t, (NOT_MEASURED, "", "")))
            print("| " + " | ".join(line) + " |")


def verdict(ok):
    return "ok" if ok else "**MISSED**"


def ratio_cell(ours, peer, limit, unit="ms"):
    """ours / peer against an upper limit on the ratio (None: no goal at this count)."""
    if ours is None or peer is None:
        return (NOT_MEASURED, "", "")
    r = ours / peer
    return ("%.1f / %.1f %s" % (ours, peer, unit), "%.2f" % r,
            "-" if limit is None else verdict(r <= limit))


def bound_cell(value, limit, text):
    if value is None:
        return (NOT_MEASURED, "", "")
    return (text, "", verdict(value <= limit))


def blur_peer(inputs, threads, runs):
    cv2.setNumThreads(threads)
    img = cv2.imread(os.path.join(inputs, "picture.bmp"), cv2.IMREAD_COLOR)
    # Into an output made once: ours blurs in place with no new image, so OpenCV is spared
    # the page faults of a fresh 72 MB output on every call too.
    out = img.copy()
    return median_ms(
        lambda: cv2.GaussianBlur(img, (9, 9), 1.0, dst=out, borderType=cv2.BORDER_REPLICATE),
        runs)


def optional_module(name):
    """A measuring module of bench/, or None while it does not exist."""
    if not os.path.exists(os.path.join(os.path.dirname(__file__), name + ".py")):
        return None
    sys.path.insert(0, os.path.dirname(__file__))
    return __import__(name)


def goals(a, o, window, table):
    n = a.threads
    ts = table.threads

    # 1. Live preview: a value change to the new thumbnail shown, and the chain on the
    # thumbnail against the chain on the 24 MP picture at the same thread count.
    cells, frac = {}, {}
    for t in ts:
        v = o.get(("LivePreview/ValueChange750x500", t))
        limit = 40 if t == 1 else 16
        cells[t] = bound_cell(v and v["ms"], limit, v and "%.1f ms (<= %d)" % (v["ms"], limit))
        pr, ap = o.get(("Process/Thumbnail750x500", t)), o.get(("Apply/Nine", t))
        if pr and ap:
            frac[t] = ("%.2f / %.1f ms" % (pr["ms"], ap["ms"]), "1/%.0f" % (ap["ms"] / pr["ms"]),
                       verdict(ap["ms"] / pr["ms"] >= 40))
    table.add(1, "Live preview: value change to new thumbnail, 9 filters, 750 x 500", "-",
              "<= 40 ms (1), <= 16 ms (all)", cells)
    table.add(1, "Chain on the thumbnail / \"Apply\" on 24 MP", "-", "<= 1/40", frac)

    # 2. Blur against OpenCV's GaussianBlur 9 x 9, sigma 1, on the same 24 MP picture.
    cells = {}
    for t in ts:
        m = o.get(("Filter/Blur", t))
        cells[t] = ratio_cell(m and m["ms"], blur_peer(a.inputs, t, a.runs), 1.0)
    table.add(2, "Blur sigma 1, 24 MP", "cv2.GaussianBlur 9x9 into a kept output", "<= 1.00", cells)

    # 3. JPEG open as a whole process against djpeg, by bench/jpeg_open.py: transparent
    # huge pages off for the process (the machine's "never") and as the machine has them.
    jpeg_open = optional_module("jpeg_open")
    jpg = os.path.join(a.inputs, "baseline.jpg")
    results = {}
    if jpeg_open is not None:
        for t in ts:
            saved = os.environ.get("OMP_NUM_THREADS")
            os.environ["OMP_NUM_THREADS"] = str(t)
            try:
                results[t] = jpeg_open.measure(a.cli, "djpeg", jpg, a.runs)
            finally:
                if saved is None:
                    del os.environ["OMP_NUM_THREADS"]
                else:
                    os.environ["OMP_NUM_THREADS"] = saved
    modes = ["never", next(iter(results.values()))["machine_thp"] if results else a.thp]
    for mode in modes:
        cells = {}
        for t, r in results.items():
            if mode in r:
                cells[t] = ratio_cell(r[mode]["ours"], r[mode]["djpeg"], 1.0)
        how = "off for the process (never)" if mode == "never" else "%s (the machine's)" % mode
        table.add(3, "JPEG open 24 MP, whole process (`--params`), huge pages %s" % how,
                  "djpeg -ppm", "<= 1.00", cells)

    # 4. "Apply" with "Show Image Processing Progress" on against off, the window's road.
    for chain, label in (("Nine", "nine filters"), ("Two", "two per-pixel filters")):
        cells, paints = {}, {}
        for t in ts:
            w = window.get(t, {})
            on, off = w.get(("WindowApply/" + chain, 1)), w.get(("WindowApply/" + chain, 0))
            cells[t] = ratio_cell(on and on["ms"], off and off["ms"], 1.05)
            if on and "max_most_paints_per_frame" in on:
                most = on["max_most_paints_per_frame"]
                paints[t] = ("%d values, %d paints; at most %d a pass of the event loop"
                             % (on["bar_values"], on["bar_paints"],
                                on["max_most_paints_per_pass"]),
                             "at most %d a frame" % most, verdict(most <= 1))
        table.add(4, "\"Apply\" 24 MP, %s, progress on / off" % label, "itself, progress off",
                  "<= 1.05", cells)
        table.add(4, "Progress bar paints per 1/60 s frame, %s" % label, "-", "<= 1", paints)

    batch_rows(a, table)

    # 6. Passes over the picture, the memcpy pass the unit.
    per_pixel = ["BrightnessContrast", "GammaCorrect", "IntensityRGBAll", "Temperature", "Tint"]
    others = ["AutoImageEnhance3", "Sharpen", "Blur", "LumSatHistogram"]
    for name in per_pixel + others + ["Apply"]:
        bench = "Apply/Nine" if name == "Apply" else "Filter/" + name
        limit = 3 if name in per_pixel else 60 if name == "Apply" else None
        cells = {}
        for t in ts:
            m, ref = o.get((bench, t)), o.get(("Ref/Memcpy", t))
            if not (m and ref):
                continue
            p = m["ms"] / ref["ms"]
            ok = "-" if limit is None or t != n else verdict(p <= limit)
            cells[t] = ("%.1f / %.2f ms" % (m["ms"], ref["ms"]), "%.1f passes" % p, ok)
        label = "\"Apply\", nine filters" if name == "Apply" else name
        table.add(6, "%s, 24 MP, in memcpy passes" % label, "Ref/Memcpy",
                  "-" if limit is None else "<= %d passes (all cores)" % limit, cells)

    # 7. Peak resident memory of "Apply" in a fresh process.
    cells = {}
    for t in ts:
        m = o.get(("Apply/PeakMemory", t))
        if m and "peak_x_image" in m:
            x = m["peak_x_image"]
            cells[t] = ("%.0f MB / %.0f MB" % (m["peak_MB"], m["peak_MB"] / x), "x%.2f" % x,
                        verdict(x <= 5))
    table.add(7, "Peak resident memory of \"Apply\", 24 MP JPEG (`thumbchain-bench`)",
              "the image's bytes", "<= x5", cells)
    cells = {}
    for t in ts:
        m = window.get(t, {}).get(("WindowApply/PeakMemory", None))
        if m and "peak_x_image" in m:
            x = m["peak_x_image"]
            cells[t] = ("%.0f MB / %.0f MB (the window alone %.0f MB, x%.2f without it)"
                        % (m["peak_MB"], m["peak_MB"] / x, m["window_MB"], m["apply_x_image"]),
                        "x%.2f" % x, verdict(x <= 5))
    table.add(7, "Peak resident memory of the window: open the 24 MP JPEG, \"Apply\"",
              "the image's bytes", "<= x5", cells)


def batch_rows(a, table):
    """5. The batch road against libvips, by bench/batch_compare.py."""
    ts = table.threads
    batch = optional_module("batch_compare")
    rows = {}
    if batch is not None:
        for t in ts:
            for r in batch.measure(a.cli, t, a.runs):
                rows.setdefault(r["goal"], {})[t] = r
    for name in sorted(rows) or ["Batch 50 photos -> JPG", "Batch 50 photos -> PNG"]:
        cells = {}
        for t, r in rows.get(name, {}).items():
            cells[t] = ("%.2f / %.2f s (CPU %.1f / %.1f s)"
                        % (r["ours_s"], r["peer_s"], r["ours_cpu_s"], r["peer_cpu_s"]),
                        "%.2f" % r["ratio"], verdict(r["ratio"] <= r["goal_ratio"]))
        settings = next(iter(rows[name].values()))["settings"] if name in rows else ""
        table.add(5, "%s, `thumbchain-cli --jobs N`%s" % (
            name, ", " + settings if settings else ""), "vipsthumbnail", "<= 1.00", cells)


def earlier(a, o, thread_counts):
    """The in-process comparisons of the earlier goals: loads and filters against OpenCV
    and Pillow, the buffer's passes."""
    rows = [
        # (label, our benchmark, peer key, goal, peer label)
        ("JPEG baseline, in-process", "Load/BaselineJpeg", "jpeg_inproc", None, "cv2.imread"),
        ("JPEG progressive, in-process", "Load/ProgressiveJpeg", "jpeg_prog_inproc", None,
         "cv2.imread"),
        ("PNG", "Load/Png", "png", 1.05, "cv2.imread"),
        ("BMP", "Load/Bmp", "bmp", 1.0, "cv2.imread"),
        ("GIF to RGB", "Load/Gif", "gif", 1.0, "PIL open+convert"),
        ("BrightnessContrast (table)", "Filter/BrightnessContrast", "lut", 1.2, "cv2.LUT"),
        ("GammaCorrect (table)", "Filter/GammaCorrect", "lut", 1.2, "cv2.LUT"),
        ("IntensityRGBAll (table)", "Filter/IntensityRGBAll", "lut", 1.2, "cv2.LUT"),
        ("Temperature (table)", "Filter/Temperature", "lut", 1.2, "cv2.LUT"),
        ("Sharpen h=2", "Filter/Sharpen", "filter2d", 1.0, "cv2.filter2D 5x5"),
        ("LumSat equalisation", "Filter/LumSatHistogram", "hsv_eq", 1.0,
         "HSV + 2 equalizeHist"),
    ]
    table = Table(thread_counts)
    peers = {t: earlier_peers(a.inputs, t, a.runs) for t in thread_counts}
    for label, mine, key, goal, peer in rows:
        cells = {}
        for t in thread_counts:
            m = o.get((mine, t))
            cells[t] = ratio_cell(m and m["ms"], peers[t][key], goal)
        table.add("-", label, peer, "-" if goal is None else "<= %.2f" % goal, cells)
    for label, mine in (("Buffer copy", "Buffer/Copy"), ("Buffer fill", "Buffer/Fill"),
                        ("Buffer conversion to ie32RGB", "Buffer/ConvertTo32RGB")):
        cells = {}
        for t in thread_counts:
            m, ref = o.get((mine, t)), o.get(("Ref/Memcpy", t))
            if m and ref:
                cells[t] = ("%.2f / %.2f ms" % (m["ms"], ref["ms"]),
                            "%.1f passes" % (m["ms"] / ref["ms"]), "-")
        table.add("-", label, "Ref/Memcpy", "-", cells)
    print("\nEarlier goals, in-process on the same 24 MP inputs:\n")
    table.print()


def earlier_peers(inputs, threads, runs):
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
    r["lut"] = median_ms(lambda: cv2.LUT(img, lut), runs)
    r["filter2d"] = median_ms(lambda: cv2.filter2D(img, -1, k5), runs)
    r["hsv_eq"] = median_ms(lumsat, runs)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--inputs", required=True)
    ap.add_argument("--ours", required=True, help="thumbchain-bench JSON output")
    ap.add_argument("--window", action="append", default=[],
                    help="THREADS=JSON: thumbchain-bench-window's output at that thread count")
    ap.add_argument("--cli", required=True)
    ap.add_argument("--threads", type=int, required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--thp", default="unknown", help="the transparent huge pages setting")
    ap.add_argument("--earlier", action="store_true")
    a = ap.parse_args()

    o = read_benchmarks(a.ours, "omp")
    window = {}
    for w in a.window:
        t, path = w.split("=", 1)
        window[int(t)] = read_benchmarks(path, "progress")
    thread_counts = sorted({1, a.threads})
    table = Table(thread_counts)
    goals(a, o, window, table)
    print()
    table.print()
    if a.earlier:
        earlier(a, o, thread_counts)


if __name__ == "__main__":
    main()
