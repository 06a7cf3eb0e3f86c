#!/usr/bin/python3
"""Writes the reader tests' fixtures with Pillow's own encoders.

own_reader_fixtures.py DIR
Writes small images of every layout Pillow writes in netpbm, Targa, PCX and ICO into DIR,
one file each, named for the layout.
"""
import random
import sys

from PIL import Image


def noise(mode, size, seed):
    rnd = random.Random(seed)
    bands = {"1": 1, "L": 1, "P": 1, "I": 1, "RGB": 3, "RGBA": 4, "LA": 2}[mode]
    if mode == "I":
        im = Image.new("I", size)
        im.putdata([rnd.randrange(65536) for _ in range(size[0] * size[1])])
        return im
    data = bytes(rnd.randrange(256) for _ in range(size[0] * size[1] * bands))
    if mode == "1":
        return Image.frombytes("L", size, data).point(lambda v: 255 if v > 127 else 0).convert("1")
    im = Image.frombytes("L" if mode == "P" else mode, size, data)
    if mode == "P":
        im = im.point(lambda v: v % 40)
        im.mode = "P"  # indices into the palette below
        im.putpalette(bytes(rnd.randrange(256) for _ in range(40 * 3)))
    return im


def main():
    out = sys.argv[1]
    # Odd widths reach the padding of every row layout.
    s = (13, 7)
    noise("RGB", s, 1).save(f"{out}/rgb.ppm")
    noise("L", s, 2).save(f"{out}/gray.pgm")
    noise("1", s, 3).save(f"{out}/bits.pbm")
    noise("RGB", s, 5).save(f"{out}/rgb.tga")
    noise("RGBA", s, 6).save(f"{out}/rgba_rle.tga", compression="tga_rle")
    noise("RGB", s, 7).save(f"{out}/rgb_top.tga", orientation=1)
    noise("L", s, 8).save(f"{out}/gray_rle.tga", compression="tga_rle")
    noise("P", s, 9).save(f"{out}/palette.tga")
    noise("1", s, 10).save(f"{out}/bits.pcx")
    noise("L", s, 11).save(f"{out}/gray.pcx")
    noise("P", s, 12).save(f"{out}/palette.pcx")
    noise("RGB", s, 13).save(f"{out}/rgb.pcx")
    big = noise("RGBA", (32, 32), 14)
    big.save(f"{out}/png.ico", sizes=[(16, 16), (32, 32)])
    big.save(f"{out}/bmp.ico", sizes=[(16, 16), (32, 32)], bitmap_format="bmp")


if __name__ == "__main__":
    main()
