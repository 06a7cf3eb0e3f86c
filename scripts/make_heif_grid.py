#!/usr/bin/python3
"""Writes a HEIF or AVIF grid image, the layout phones write: the picture cut into tiles,
each tile coded by heif-enc on its own and stored as a hidden item, and a grid item that
places them and crops the last row and column to the picture's size. heif-enc writes no
grids itself.

make_heif_grid.py IN.png OUT TILE [--avif] [--split] [--irot=N] [--imir=A]... [-- HEIF-ENC OPTIONS...]

--split stores each tile's data in two iloc extents, the second one first in the file.
--irot=N (N quarter turns counter-clockwise) and --imir=A (mirror axis A) give the grid
those transformations, in the order given.
The grid's description lies in the idat box. Needs Pillow and heif-enc.
"""
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image


def boxes(d, a, b):
    out = []
    while a + 8 <= b:
        size, t = struct.unpack(">I4s", d[a:a + 8])
        h = 8
        if size == 1:
            size, h = struct.unpack(">Q", d[a + 8:a + 16])[0], 16
        if size == 0:
            size = b - a
        out.append((t.decode("latin1"), a + h, a + size))
        a += size
    return out


def child(bs, t):
    return next(x for x in bs if x[0] == t)


def coded_tile(path):
    """The properties (type: whole box) and the data of the one image heif-enc wrote."""
    d = open(path, "rb").read()
    _, ms, me = child(boxes(d, 0, len(d)), "meta")
    meta = boxes(d, ms + 4, me)
    _, ps, pe = child(meta, "iprp")
    _, cs, ce = child(boxes(d, ps, pe), "ipco")
    props = {t: d[s - 8:e] for t, s, e in boxes(d, cs, ce)}
    _, ls, _ = child(meta, "iloc")
    version, osz, lsz, bsz = d[ls], d[ls + 4] >> 4, d[ls + 4] & 15, d[ls + 5] >> 4
    at = ls + 6 + 2 + 2 + (2 if version == 1 else 0) + 2  # count, item, method, reference
    base = int.from_bytes(d[at:at + bsz], "big")
    at += bsz
    assert struct.unpack(">H", d[at:at + 2])[0] == 1
    at += 2
    off = int.from_bytes(d[at:at + osz], "big")
    length = int.from_bytes(d[at + osz:at + osz + lsz], "big")
    return props, d[base + off:base + off + length]


def box(t, p):
    return struct.pack(">I", 8 + len(p)) + t.encode() + p


def full(t, version, flags, p):
    return box(t, struct.pack(">I", version << 24 | flags) + p)


def make_grid(src, out, tile, avif=False, split=False, options=(), turns=()):
    im = Image.open(src)
    width, height = im.size
    cols, rows = -(-width // tile), -(-height // tile)
    tiles = []
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(rows):
            for c in range(cols):
                t = Image.new(im.mode, (tile, tile))
                t.paste(im.crop((c * tile, r * tile, min(width, c * tile + tile),
                                 min(height, r * tile + tile))), (0, 0))
                png, coded = os.path.join(tmp, "t.png"), os.path.join(tmp, "t.heif")
                t.save(png)
                subprocess.run(["heif-enc"] + (["-A"] if avif else []) + list(options) +
                               [png, "-o", coded], check=True, capture_output=True)
                tiles.append(coded_tile(coded))
    n = len(tiles)
    grid = n + 1
    code, config = ("av01", "av1C") if avif else ("hvc1", "hvcC")
    # Properties: each tile's configuration, one stated size for all tiles, the grid's,
    # and the first tile's colour description and pixel depth for all.
    ipco, index = b"", 0
    for props, _ in tiles:
        ipco += props[config]
    index = n
    ipco += full("ispe", 0, 0, struct.pack(">II", tile, tile)) + full(
        "ispe", 0, 0, struct.pack(">II", width, height))
    tile_ispe, grid_ispe = index + 1, index + 2
    index += 2
    shared = []
    for t in ("colr", "pixi"):
        if t in tiles[0][0]:
            ipco += tiles[0][0][t]
            index += 1
            shared.append(index)
    transforms = []
    for kind, value in turns:
        ipco += box(kind, bytes([value]))
        index += 1
        transforms.append(0x80 | index)
    entries = b""
    for i in range(n):
        a = [0x80 | (i + 1), tile_ispe] + shared
        entries += struct.pack(">HB", i + 1, len(a)) + bytes(a)
    a = [grid_ispe] + shared + transforms
    entries += struct.pack(">HB", grid, len(a)) + bytes(a)
    iprp = box("iprp", box("ipco", ipco) + full("ipma", 0, 0, struct.pack(">I", n + 1) + entries))
    description = struct.pack(">BBBBHH", 0, 0, rows - 1, cols - 1, width, height)
    infe = b"".join(full("infe", 2, 1, struct.pack(">HH", i + 1, 0) + code.encode() + b"\0")
                    for i in range(n))
    infe += full("infe", 2, 0, struct.pack(">HH", grid, 0) + b"grid\0")
    iinf = full("iinf", 0, 0, struct.pack(">H", n + 1) + infe)
    iref = full("iref", 0, 0, box("dimg", struct.pack(">HH", grid, n) +
                                  b"".join(struct.pack(">H", i + 1) for i in range(n))))
    hdlr = full("hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 13)
    pitm = full("pitm", 0, 0, struct.pack(">H", grid))
    brand = b"avif" if avif else b"heic"
    ftyp = box("ftyp", brand + b"\0\0\0\0" + b"mif1" + brand + b"miaf")
    # The data: with --split each tile's second half comes before its first.
    chunks, placed = [], []
    for _, data in tiles:
        if split and len(data) > 1:
            half = len(data) // 2
            placed.append([(len(chunks) + 1, half), (len(chunks), len(data) - half)])
            chunks += [data[half:], data[:half]]
        else:
            placed.append([(len(chunks), len(data))])
            chunks.append(data)

    def meta(at):
        starts, pos = [], at
        for c in chunks:
            starts.append(pos)
            pos += len(c)
        loc = b""
        for i, extents in enumerate(placed):
            loc += struct.pack(">HHHH", i + 1, 0, 0, len(extents))
            loc += b"".join(struct.pack(">II", starts[k], size) for k, size in extents)
        loc += struct.pack(">HHHHII", grid, 1, 0, 1, 0, len(description))
        iloc = full("iloc", 1, 0, bytes([0x44, 0x00]) + struct.pack(">H", n + 1) + loc)
        return full("meta", 0, 0, hdlr + pitm + iloc + iinf + iref + iprp +
                    box("idat", description))

    head = len(ftyp) + len(meta(0)) + 8
    with open(out, "wb") as f:
        f.write(ftyp + meta(head) + box("mdat", b"".join(chunks)))


if __name__ == "__main__":
    args = sys.argv[1:]
    extra = args[args.index("--") + 1:] if "--" in args else []
    args = args[:args.index("--")] if "--" in args else args
    flags = [a for a in args if a.startswith("--")]
    src, dst, size = [a for a in args if not a.startswith("--")]
    turns = [(f[2:6], int(f[7:])) for f in flags if f[2:6] in ("irot", "imir")]
    make_grid(src, dst, int(size), "--avif" in flags, "--split" in flags, extra, turns)
