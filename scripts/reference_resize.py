#!/usr/bin/python3
"""Reference resizes for the convolution resampler's tests.

reference_resize.py pillow MODE W H NEW_W NEW_H FILTER IN OUT
    Pillow's Image.resize of raw MODE pixels (L, RGB, RGBA, LA) with FILTER
    (box, bilinear, hamming, bicubic, lanczos).
reference_resize.py float CHANNELS BYTES W H NEW_W NEW_H FILTER IN OUT
    The same separable convolution written out in numpy doubles, for the kernels Pillow
    lacks (mitchell) and for 16-bit samples (BYTES 2, little-endian). 8-bit rows are
    clipped and rounded between the passes, 16-bit ones only at the end.
"""
import math
import sys

import numpy as np


def kernel(name):
    def box(x):
        return 1.0 if -0.5 < x <= 0.5 else 0.0

    def triangle(x):
        x = abs(x)
        return 1.0 - x if x < 1.0 else 0.0

    def mitchell(x):
        b = c = 1.0 / 3.0
        x = abs(x)
        if x < 1.0:
            return ((12 - 9 * b - 6 * c) * x ** 3 + (-18 + 12 * b + 6 * c) * x ** 2 + (6 - 2 * b)) / 6
        if x < 2.0:
            return ((-b - 6 * c) * x ** 3 + (6 * b + 30 * c) * x ** 2 + (-12 * b - 48 * c) * x
                    + (8 * b + 24 * c)) / 6
        return 0.0

    def sinc(x):
        return 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)

    def lanczos(x):
        return sinc(x) * sinc(x / 3) if -3 <= x < 3 else 0.0

    return {"box": (box, 0.5), "bilinear": (triangle, 1.0), "mitchell": (mitchell, 2.0),
            "lanczos": (lanczos, 3.0)}[name]


def weights(n_in, n_out, name):
    f, support = kernel(name)
    scale = n_in / n_out
    fs = max(scale, 1.0)
    support *= fs
    m = np.zeros((n_out, n_in))
    for i in range(n_out):
        center = (i + 0.5) * scale
        lo = max(int(center - support + 0.5), 0)
        hi = min(int(center + support + 0.5), n_in)
        w = np.array([f((j - center + 0.5) / fs) for j in range(lo, hi)])
        if w.sum() != 0:
            w /= w.sum()
        m[i, lo:hi] = w
    return m


def main():
    a = sys.argv[1:]
    if a[0] == "pillow":
        from PIL import Image
        mode, w, h, nw, nh, flt, src, dst = a[1], *map(int, a[2:6]), a[6], a[7], a[8]
        filters = {"box": Image.BOX, "bilinear": Image.BILINEAR, "hamming": Image.HAMMING,
                   "bicubic": Image.BICUBIC, "lanczos": Image.LANCZOS}
        im = Image.frombytes(mode, (w, h), open(src, "rb").read())
        open(dst, "wb").write(im.resize((nw, nh), filters[flt]).tobytes())
    else:
        ch, nbytes, w, h, nw, nh = map(int, a[1:7])
        flt, src, dst = a[7], a[8], a[9]
        dt = np.uint8 if nbytes == 1 else np.dtype("<u2")
        px = np.frombuffer(open(src, "rb").read(), dtype=dt).astype(np.float64).reshape(h, w, ch)
        top = 255 if nbytes == 1 else 65535
        out = np.einsum("ij,yjc->yic", weights(w, nw, flt), px)
        if nbytes == 1 and nw != w:
            # 8-bit resizes keep their rows in 8 bits between the passes.
            out = np.clip(np.rint(out), 0, top)
        out = np.einsum("ij,jxc->ixc", weights(h, nh, flt), out)
        open(dst, "wb").write(np.clip(np.rint(out), 0, top).astype(dt).tobytes())


if __name__ == "__main__":
    main()
