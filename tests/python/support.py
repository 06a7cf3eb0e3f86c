"""Shared by the Python tests: where the build put things, and small pictures made in code."""

import io
import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np
from PIL import Image

CLI = os.environ.get("THUMBCHAIN_CLI", "")
SOURCE_DIR = Path(os.environ.get("THUMBCHAIN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY_DIR = Path(os.environ.get("THUMBCHAIN_BINARY_DIR", SOURCE_DIR / "build"))
CORPUS = Path(os.environ.get("THUMBCHAIN_CORPUS_DIR", SOURCE_DIR.parent / "shared" / "corpus"))


def gradient(width, height, channels=3, seed=1):
    """A smooth picture with noise, so that lossy codecs and filters have real work."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 255 // max(width - 1, 1)), (y * 255 // max(height - 1, 1)),
              ((x + y) * 127 // max(width + height - 2, 1))]
    base = np.stack(planes[:3] + [np.full_like(x, 200)], axis=-1)[..., :channels]
    noise = rng.integers(-12, 13, size=base.shape)
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def write_picture(path, array, format_name=None, **options):
    """Writes array with Pillow (the independent encoder) and returns the path."""
    mode = {1: "L", 3: "RGB", 4: "RGBA"}[array.shape[2]] if array.ndim == 3 else "L"
    picture = array[..., 0] if array.ndim == 3 and array.shape[2] == 1 else array
    Image.fromarray(picture, mode).save(path, format_name, **options)
    return str(path)


def run_cli(*arguments):
    return subprocess.run([CLI, *map(str, arguments)], capture_output=True, text=True)


def netpbm_payload(path):
    """The sample bytes of a binary P5/P6 file (after its three header fields)."""
    data = Path(path).read_bytes()
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(int(data[start:at]))
    return fields, data[at + 1:]


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="thumbchain-test-")
        self.tmp = Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()
