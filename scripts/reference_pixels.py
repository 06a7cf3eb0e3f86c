#!/usr/bin/python3
"""Dumps the pixels that Pillow decodes, as the reader tests' trusted reference.

reference_pixels.py [--frames] LIST OUT
LIST names one image file a line. OUT receives one record per image (per frame of an
animated GIF with --frames, keyed "file#N"): "key\tOK\tmode\tW\tH\n" followed by W*H*4
RGBA bytes, or "key\tFAIL\treason\n".
"""
import sys

from PIL import Image, ImageFile

ImageFile.LOAD_TRUNCATED_IMAGES = False


def record(out, key, im):
    mode = im.mode
    rgba = im.convert("RGBA")
    out.write(f"{key}\tOK\t{mode}\t{rgba.width}\t{rgba.height}\n".encode())
    out.write(rgba.tobytes())


def main():
    args = sys.argv[1:]
    frames = False
    if args and args[0] == "--frames":
        frames = True
        args = args[1:]
    files = [l.strip() for l in open(args[0]) if l.strip()]
    with open(args[1], "wb") as out:
        for f in files:
            try:
                im = Image.open(f)
                im.load()
                if frames and getattr(im, "n_frames", 1) > 1:
                    for n in range(im.n_frames):
                        im.seek(n)
                        im.load()
                        record(out, f"{f}#{n}", im)
                else:
                    record(out, f, im)
            except Exception as e:  # the trusted decoder refuses the file
                reason = str(e).replace("\t", " ").replace("\n", " ")
                out.write(f"{f}\tFAIL\t{reason}\n".encode())


if __name__ == "__main__":
    main()
