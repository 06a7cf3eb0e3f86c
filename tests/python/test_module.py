"""The Python module against the command line and an independent decoder (Pillow)."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import warnings

import numpy as np
from PIL import Image

import thumbchain
from support import (CLI, CORPUS, TempDirTest, gradient, netpbm_payload, run_cli,
                     write_picture)


class LoadTest(TempDirTest):
    def fixtures(self):
        t = self.tmp
        files = [
            write_picture(t / "photo.jpg", gradient(61, 37), quality=90),
            write_picture(t / "rgba.png", gradient(33, 17, 4)),
            write_picture(t / "gray.png", gradient(20, 9, 1)),
            write_picture(t / "plain.bmp", gradient(7, 5)),
        ]
        Image.fromarray(gradient(19, 11)).quantize(16).save(t / "palette.gif")
        files.append(str(t / "palette.gif"))
        files += [str(p) for p in sorted((CORPUS / "jpeg" / "exif-py").glob("*.jpg"))[:2]]
        return files

    def test_pixels_and_params_equal_the_command_line(self):
        for path in self.fixtures():
            with self.subTest(path=path):
                array, params = thumbchain.load(path)
                ppm = self.tmp / "cli.ppm"
                self.assertEqual(run_cli(path, ppm).returncode, 0)
                (width, height, _), payload = netpbm_payload(ppm)
                self.assertEqual((array.shape, array.dtype), ((height, width, 3), np.uint8))
                self.assertEqual(array.tobytes(), payload)
                printed = run_cli("--params", path)
                self.assertEqual(params, json.loads(printed.stdout))

    def test_lossless_files_match_an_independent_decoder(self):
        t = self.tmp
        rgba = gradient(33, 17, 4)
        gray = gradient(20, 9, 1)
        deep = (np.arange(24 * 10, dtype=np.uint16).reshape(10, 24) * 271).astype(np.uint16)
        Image.fromarray(deep, "I;16").save(t / "deep.png")
        cases = [
            ("rgb of rgba", write_picture(t / "rgba.png", rgba), {}, rgba[..., :3]),
            ("rgba", str(t / "rgba.png"), {"alpha": True}, rgba),
            ("gray as rgb", write_picture(t / "gray.png", gray), {}, np.repeat(gray, 3, axis=2)),
            ("native gray", str(t / "gray.png"), {"native": True}, gray),
            ("native 16-bit gray", str(t / "deep.png"), {"native": True}, deep[..., None]),
        ]
        for name, path, options, expected in cases:
            with self.subTest(name):
                array, _ = thumbchain.load(path, **options)
                self.assertEqual(array.dtype, expected.dtype)
                np.testing.assert_array_equal(array, expected)

    def test_the_interpreter_runs_while_a_picture_loads(self):
        path = write_picture(self.tmp / "big.png", gradient(2400, 1800), compress_level=9)
        inside = threading.Event()
        ticks = []

        def load():
            inside.set()
            thumbchain.load(path)

        worker = threading.Thread(target=load)
        worker.start()
        inside.wait()
        while worker.is_alive():
            ticks.append(time.monotonic())
            time.sleep(0.001)
        worker.join()
        # With the lock held through the decode, this loop could not run until it ended.
        self.assertGreater(len(ticks), 5)


class SaveTest(TempDirTest):
    def test_bytes_equal_the_command_line(self):
        t = self.tmp
        sources = [write_picture(t / "photo.jpg", gradient(45, 30), quality=85),
                   write_picture(t / "rgba.png", gradient(13, 9, 4))]
        for source in sources:
            for ext in ("ppm", "png", "bmp", "pam"):
                with self.subTest(source=source, ext=ext):
                    # The command line keeps alpha in PNG and PAM only.
                    array, _ = thumbchain.load(source, alpha=ext in ("png", "pam"))
                    thumbchain.save(str(t / f"module.{ext}"), array)
                    self.assertEqual(run_cli(source, t / f"cli.{ext}").returncode, 0)
                    self.assertEqual((t / f"module.{ext}").read_bytes(),
                                     (t / f"cli.{ext}").read_bytes())

    def test_options_give_the_bytes_of_the_command_line(self):
        t = self.tmp
        source = write_picture(t / "photo.png", gradient(45, 30))
        array, _ = thumbchain.load(source)
        cases = [("jpg", {}, []), ("jpg", {"quality": 60}, ["--quality", "60"]),
                 ("webp", {"quality": 70}, ["--quality", "70"]),
                 ("webp", {"lossless": True}, ["--lossless"]), ("tif", {}, [])]
        for ext, options, flags in cases:
            with self.subTest(ext=ext, options=options):
                thumbchain.save(str(t / f"module.{ext}"), array, **options)
                self.assertEqual(run_cli(*flags, source, t / f"cli.{ext}").returncode, 0)
                self.assertEqual((t / f"module.{ext}").read_bytes(),
                                 (t / f"cli.{ext}").read_bytes())

    def test_lossless_writers_keep_every_sample(self):
        t = self.tmp
        deep = (np.arange(20 * 12, dtype=np.uint32).reshape(12, 20) * 181 % 65536)
        cases = [("rgba.png", gradient(11, 7, 4)), ("rgb.tif", gradient(11, 7)),
                 ("rgb.webp", gradient(11, 7)), ("deep.png", deep.astype(np.uint16))]
        for name, array in cases:
            with self.subTest(name):
                options = {"lossless": True} if name.endswith(".webp") else {}
                thumbchain.save(str(t / name), array, **options)
                with Image.open(t / name) as written:
                    back = np.asarray(written)
                np.testing.assert_array_equal(back, array)

    def test_views_are_read_through_their_strides(self):
        base = gradient(40, 30, 4)
        views = {"reversed, every second row": base[::2, ::-1, :3],
                 "channels reversed": base[..., 2::-1],
                 "fortran order": np.asfortranarray(base[..., :3]),
                 "gray 2-d": base[..., 1]}
        for name, view in views.items():
            with self.subTest(name):
                path = str(self.tmp / "view.png")
                thumbchain.save(path, view)
                expected = np.ascontiguousarray(view)
                with Image.open(path) as written:
                    np.testing.assert_array_equal(np.asarray(written), expected)

    def test_ctrl_c_stays_pythons_after_a_save(self):
        thumbchain.save(str(self.tmp / "x.png"), gradient(4, 4))
        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)


PRESET = {"thumbchain-preset": 1,
          "filters": [{"filter": "bcs", "brightness": 10, "contrast": 30, "saturation": -20},
                      {"filter": "sharpen", "intensity": 25, "neighbourhood": 3},
                      {"filter": "blur", "radius": 1.5},
                      {"filter": "temperature", "temperature": 5200}]}


class RunTest(TempDirTest):
    def test_the_chain_gives_the_bytes_of_the_command_line(self):
        t = self.tmp
        preset = t / "preset.json"
        preset.write_text(json.dumps(PRESET))
        sources = [write_picture(t / "photo.jpg", gradient(97, 64), quality=88),
                   write_picture(t / "rgba.png", gradient(31, 18, 4))]
        for source in sources:
            self.assertEqual(run_cli("--preset", preset, source, t / "cli.ppm").returncode, 0)
            _, expected = netpbm_payload(t / "cli.ppm")
            array, _ = thumbchain.load(source)
            before = array.copy()
            for name, form in [("path", str(preset)), ("path object", preset),
                               ("JSON text", json.dumps(PRESET)), ("dict", PRESET)]:
                with self.subTest(source=source, form=name):
                    result = thumbchain.run(array, form)
                    self.assertEqual((result.shape, result.dtype), (array.shape, array.dtype))
                    self.assertEqual(result.tobytes(), expected)
            np.testing.assert_array_equal(array, before)

    def test_alpha_and_gray_keep_their_channels(self):
        for name, array in [("rgba", gradient(9, 7, 4)), ("gray 2-d", gradient(9, 7)[..., 0])]:
            with self.subTest(name):
                result = thumbchain.run(array, PRESET)
                self.assertEqual(result.shape[:2], array.shape[:2])
                if array.ndim == 3:
                    self.assertEqual(result.shape, array.shape)
                    np.testing.assert_array_equal(result[..., 3], array[..., 3])

    def test_list_filters_is_the_registry_of_the_command_line(self):
        printed = run_cli("--list-filters=json")
        self.assertEqual(thumbchain.list_filters(), json.loads(printed.stdout))

    def test_bad_presets_raise_the_readers_message(self):
        t = self.tmp
        array = gradient(4, 4)
        unknown = t / "unknown.json"
        unknown.write_text('{"thumbchain-preset": 1, "filters": [{"filter": "nope"}]}')
        with self.assertRaises(thumbchain.ChainError) as raised:
            thumbchain.run(array, str(unknown))
        cli = run_cli("--preset", unknown, write_picture(t / "x.png", array))
        self.assertEqual(cli.returncode, 2)
        self.assertEqual(f"thumbchain-cli: {raised.exception}", cli.stderr.strip())
        cases = [("missing file", str(t / "missing.json"), thumbchain.ChainError),
                 ("not JSON", "{filters", thumbchain.ChainError),
                 ("a newer version", {"thumbchain-preset": 99, "filters": []},
                  thumbchain.ChainError),
                 ("out of bounds", {"thumbchain-preset": 1,
                                    "filters": [{"filter": "gamma", "gamma": 0}]},
                  thumbchain.ChainError),
                 ("a number", 42, TypeError)]
        for name, preset, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    thumbchain.run(array, preset)

    def test_ctrl_c_stops_the_chain_between_filters(self):
        every = {"thumbchain-preset": 1,
                 "filters": [{"filter": f["id"]} for f in thumbchain.list_filters()["filters"]]}
        array = gradient(4000, 3000)
        timer = threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        with self.assertRaises(KeyboardInterrupt):
            thumbchain.run(array, every)
        timer.join()

    def test_the_interpreter_runs_while_the_chain_runs(self):
        array = gradient(2000, 1500)
        ticks = []
        worker = threading.Thread(target=thumbchain.run, args=(array, PRESET))
        worker.start()
        while worker.is_alive():
            ticks.append(time.monotonic())
            time.sleep(0.001)
        worker.join()
        self.assertGreater(len(ticks), 5)


class ErrorTest(TempDirTest):
    def test_bad_files_raise_the_loaders_message(self):
        t = self.tmp
        good = (t / "good.jpg")
        write_picture(good, gradient(32, 32), quality=90)
        (t / "cut.jpg").write_bytes(good.read_bytes()[:300])
        (t / "text.png").write_text("not a picture")
        (t / "folder").mkdir()
        cases = [("missing", t / "missing.jpg", FileNotFoundError),
                 ("folder", t / "folder", IsADirectoryError),
                 ("text with a picture's name", t / "text.png", thumbchain.LoadError),
                 ("truncated JPEG", t / "cut.jpg", thumbchain.LoadError)]
        for name, path, error in cases:
            with self.subTest(name):
                with self.assertRaises(error) as raised:
                    thumbchain.load(str(path))
                cli = run_cli(path)
                self.assertEqual(cli.returncode, 1)
                if error is thumbchain.LoadError:
                    self.assertIsInstance(raised.exception, thumbchain.Error)
                    # The same reason as the command line's one line on stderr.
                    self.assertEqual(f"thumbchain-cli: {raised.exception}", cli.stderr.strip())

    def test_bad_arrays_and_targets_raise(self):
        t = self.tmp
        cases = [("float samples", np.zeros((4, 4, 3)), TypeError),
                 ("five channels", np.zeros((4, 4, 5), np.uint8), ValueError),
                 ("one dimension", np.zeros(12, np.uint8), ValueError),
                 ("empty", np.zeros((0, 4, 3), np.uint8), ValueError),
                 ("unknown extension", gradient(4, 4), ValueError, "x.xyz"),
                 ("missing folder", gradient(4, 4), thumbchain.SaveError, "no/such/x.png")]
        for name, array, error, *target in cases:
            with self.subTest(name):
                path = str(t / (target[0] if target else "x.png"))
                with self.assertRaises(error):
                    thumbchain.save(path, array)
        with self.assertRaises(TypeError):
            thumbchain.save(str(t / "x.png"), gradient(4, 4), qualty=90)
        with self.assertRaises(ValueError):
            thumbchain.save(str(t / "x.jpg"), gradient(4, 4), quality=0)
        self.assertEqual(sorted(p.name for p in t.iterdir()), [])

    def test_damage_the_reader_made_up_for_warns_as_the_command_line(self):
        t = self.tmp
        good = t / "good.jpg"
        write_picture(good, gradient(64, 64), quality=90)
        cut = t / "cut.jpg"
        cut.write_bytes(good.read_bytes()[:len(good.read_bytes()) * 2 // 3])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            thumbchain.load(str(cut))
        cli = run_cli(cut)
        self.assertEqual(cli.returncode, 0)
        self.assertTrue(caught)
        self.assertEqual([f"thumbchain-cli: warning: {w.message}" for w in caught],
                         cli.stderr.splitlines())
        self.assertTrue(all(w.category is thumbchain.LoadWarning for w in caught))
        with self.assertRaises(thumbchain.LoadError):
            thumbchain.load(str(cut), strict=True)

    def test_limits_refuse_as_the_command_line(self):
        # In a child interpreter: the limits hold for the whole process.
        path = write_picture(self.tmp / "wide.png", gradient(200, 100))
        script = ("import sys, thumbchain\n"
                  "thumbchain.set_limits(max_megapixels=0.01)\n"
                  "try:\n    thumbchain.load(sys.argv[1])\n"
                  "except thumbchain.LoadError as e:\n    print(e)\n")
        child = subprocess.run([sys.executable, "-c", script, path], capture_output=True,
                               text=True, timeout=60)
        cli = run_cli("--max-megapixels", "0.01", path)
        self.assertEqual(cli.returncode, 1)
        self.assertEqual(f"thumbchain-cli: {child.stdout.strip()}", cli.stderr.strip())
        for bad in ({"max_megapixels": 0}, {"max_memory": -1}):
            with self.subTest(bad), self.assertRaises(ValueError):
                thumbchain.set_limits(**bad)

    def test_hostile_files_never_end_the_interpreter(self):
        # Every cut of a valid file and single flipped bytes, in a child interpreter: a crash
        # there is a negative status instead of the end of this test run.
        t = self.tmp
        sources = [write_picture(t / "s.jpg", gradient(24, 16), quality=80),
                   write_picture(t / "s.png", gradient(9, 7, 4)),
                   write_picture(t / "s.bmp", gradient(5, 3))]
        Image.fromarray(gradient(8, 8)).quantize(8).save(t / "s.gif")
        sources.append(str(t / "s.gif"))
        script = """
import sys, thumbchain, warnings
from pathlib import Path
warnings.simplefilter("ignore", thumbchain.LoadWarning)
raised = loaded = 0
for source in sys.argv[1:]:
    data = Path(source).read_bytes()
    variants = [data[:n] for n in range(0, len(data), max(1, len(data) // 97))]
    variants += [data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
                 for i in range(0, len(data), max(1, len(data) // 61))]
    for n, variant in enumerate(variants):
        target = Path(source).with_name("v" + str(n) + Path(source).suffix)
        target.write_bytes(variant)
        try:
            thumbchain.load(str(target), native=n % 2 == 1)
            loaded += 1
        except thumbchain.Error:
            raised += 1
print(raised, loaded)
"""
        child = subprocess.run([sys.executable, "-c", script, *sources], capture_output=True,
                               text=True, timeout=300)
        self.assertEqual(child.returncode, 0, child.stderr)
        raised, loaded = map(int, child.stdout.split())
        self.assertGreater(raised, 0)


if __name__ == "__main__":
    unittest.main()
