#!/usr/bin/python3
"""Seeds of the netpbm, Targa, PCX, icon and PSD harnesses, built at run time.

own_reader_seeds.py SEEDS
Writes SEEDS/pnm, SEEDS/tga, SEEDS/pcx, SEEDS/ico and SEEDS/psd: Pillow's own files of
each layout it writes (scripts/own_reader_fixtures.py), when Pillow is there, and the
layouts it does not write (PAM, plain netpbm, 16-bit Targa, PSD and PSB), built here.
"""
import os
import struct
import subprocess
import sys
import tempfile


def packbits(row):
    out = bytearray()
    i = 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 3:
            out += bytes([(257 - run) & 0xFF, row[i]])
            i += run
        else:
            n = min(len(row) - i, 128)
            out += bytes([n - 1]) + bytes(row[i:i + n])
            i += n
    return bytes(out)


def psd(w, h, mode, depth, planes, rle, psb=False, mode_data=b""):
    head = b"8BPS" + struct.pack(">H6xHIIHH", 2 if psb else 1, len(planes), h, w, depth, mode)
    body = struct.pack(">I", len(mode_data)) + mode_data + struct.pack(">I", 0)
    body += struct.pack(">Q" if psb else ">I", 0) + struct.pack(">H", 1 if rle else 0)
    step = 2 if depth == 16 else 1
    rows = []
    for plane in planes:
        for y in range(h):
            row = plane[y * w * step:(y + 1) * w * step]
            rows.append(packbits(row) if rle else row)
    if rle:
        body += b"".join(struct.pack(">I" if psb else ">H", len(r)) for r in rows)
    return head + body + b"".join(rows)


def main():
    root = sys.argv[1]
    dirs = {k: os.path.join(root, k) for k in ("pnm", "tga", "pcx", "ico", "psd")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(os.path.dirname(__file__), "..", "scripts", "own_reader_fixtures.py")
        if subprocess.call(["/usr/bin/python3", script, tmp], stderr=subprocess.DEVNULL) == 0:
            ext = {"ppm": "pnm", "pgm": "pnm", "pbm": "pnm", "tga": "tga", "pcx": "pcx", "ico": "ico"}
            for name in os.listdir(tmp):
                kind = ext.get(name.rsplit(".", 1)[-1])
                if kind:
                    with open(os.path.join(tmp, name), "rb") as f, \
                            open(os.path.join(dirs[kind], "pil-" + name), "wb") as o:
                        o.write(f.read())

    def put(kind, name, data):
        with open(os.path.join(dirs[kind], name), "wb") as f:
            f.write(data)

    put("pnm", "rgba.pam", b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + bytes(range(24)))
    put("pnm", "ga16.pam", b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" + bytes(range(16)))
    put("pnm", "bw.pam", b"P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x00\x01\x00")
    put("pnm", "plain.pbm", b"P1\n# c\n5 2\n01010\n1 1 0 0 1\n")
    put("pnm", "plain.pgm", b"P2\n3 2\n15\n0 5 10\n15 3 1\n")
    put("pnm", "plain.ppm", b"P3\n2 1\n1000\n0 500 1000 7 8 9\n")
    put("pnm", "wide.ppm", b"P6\n2 1\n1000\n" + bytes(range(12)))
    tga16 = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, 2, 2, 16, 0x21)
    put("tga", "w16_rle.tga", tga16 + b"\x82\x00\xfc\x00\xe0\x03")
    rgba = bytes((i * 37) % 256 for i in range(5 * 3 * 4))
    planes = [rgba[c::4] for c in range(4)]
    put("psd", "rgba_rle.psd", psd(5, 3, 3, 8, planes, True))
    put("psd", "rgb_raw.psd", psd(5, 3, 3, 8, planes[:3], False))
    put("psd", "gray16.psb", psd(2, 2, 1, 16, [bytes(range(8))], True, psb=True))
    put("psd", "cmyk.psd", psd(2, 1, 4, 8, [b"\x00\xff"] * 4, True))
    put("psd", "indexed.psd", psd(3, 1, 2, 8, [b"\x00\x01\x02"], False, mode_data=bytes(range(256)) * 3))
    put("psd", "bitmap.psd", psd(9, 2, 0, 1, [b"\xa5\x80\x5a\x00"], False))


if __name__ == "__main__":
    main()
