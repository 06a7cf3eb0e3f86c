#!/usr/bin/env python3
"""Writes the EXIF blocks found in JPEG (APP1 "Exif") and PNG (eXIf) files as seeds for
the EXIF harness: the TIFF structure without the "Exif\\0\\0" header.

usage: extract_exif.py OUTDIR FILE...
"""
import hashlib
import os
import struct
import sys


def jpeg_blocks(data):
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker = data[pos + 1]
        if marker in (0xD9, 0xDA):
            break
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if length < 2:
            break
        payload = data[pos + 4:pos + 2 + length]
        if marker == 0xE1 and payload.startswith(b"Exif\0\0"):
            yield payload[6:]
        pos += 2 + length


def png_blocks(data):
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"eXIf":
            block = data[pos + 8:pos + 8 + length]
            yield block[6:] if block.startswith(b"Exif\0\0") else block
        if kind == b"IEND" or length > len(data):
            break
        pos += 12 + length


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            data = f.read()
        if data.startswith(b"\xff\xd8"):
            blocks = jpeg_blocks(data)
        elif data.startswith(b"\x89PNG"):
            blocks = png_blocks(data)
        else:
            continue
        for block in blocks:
            if block:
                digest = hashlib.sha1(block).hexdigest()
                with open(os.path.join(out, digest), "wb") as f:
                    f.write(block)


if __name__ == "__main__":
    main()
