"""The installation: what cmake --install and the Debian package put where, and whether the
desktop entry offers exactly the formats that open."""

import configparser
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
from PIL import Image

import thumbchain
from support import BINARY_DIR, CLI, SOURCE_DIR, TempDirTest, gradient, run_cli

MIME_LIST = SOURCE_DIR / "imaging" / "io" / "MimeTypes.txt"

# Samples Pillow can write, with the MIME type the shared MIME database gives their files.
SAMPLES = [
    ("JPEG", "jpg", "RGB", "image/jpeg"),
    ("PNG", "png", "RGB", "image/png"),
    ("BMP", "bmp", "RGB", "image/bmp"),
    ("GIF", "gif", "P", "image/gif"),
    ("TIFF", "tif", "RGB", "image/tiff"),
    ("WEBP", "webp", "RGB", "image/webp"),
    ("PPM", "ppm", "RGB", "image/x-portable-pixmap"),
    ("PPM", "pgm", "L", "image/x-portable-graymap"),
    ("PPM", "pbm", "1", "image/x-portable-bitmap"),
    ("TGA", "tga", "RGB", "image/x-tga"),
    ("PCX", "pcx", "RGB", "image/vnd.zbrush.pcx"),
    ("ICO", "ico", "RGB", "image/vnd.microsoft.icon"),
    ("JPEG2000", "jp2", "RGB", "image/jp2"),
]


def mime_lines():
    """{registry extension: [MIME types]} of the list."""
    lines = {}
    for line in MIME_LIST.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            extension, *types = line.split()
            lines[extension] = types
    return lines


def listed_mime_types():
    return {t for types in mime_lines().values() for t in types}


def mime_database():
    """{extension (upper case): MIME type} of the shared MIME database, where installed."""
    found = {}
    globs = Path("/usr/share/mime/globs2")
    if globs.exists():
        for line in globs.read_text().splitlines():
            fields = line.split(":")
            if len(fields) >= 3 and fields[2].startswith("*.") and "*" not in fields[2][2:]:
                found.setdefault(fields[2][2:].upper(), fields[1])
    return found


def stage_install(root):
    subprocess.run(["cmake", "--install", str(BINARY_DIR), "--prefix", "/usr"], check=True,
                   capture_output=True, env={**os.environ, "DESTDIR": str(root)})
    return Path(root) / "usr"


def tree(root):
    return {str(p.relative_to(root)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in Path(root).rglob("*")}


class MimeListTest(TempDirTest):
    def test_one_line_for_each_format_that_loads(self):
        lines = mime_lines()
        database = mime_database()
        for entry in thumbchain.formats():
            with self.subTest(entry["name"]):
                keys = [e for e in entry["extensions"] if e in lines]
                self.assertEqual(len(keys), 1, f"{MIME_LIST.name} needs one line for "
                                               f"{entry['name']} ({', '.join(entry['extensions'])})")
                known = {database[e] for e in entry["extensions"] if e in database}
                if known:
                    self.assertTrue(known & set(lines[keys[0]]),
                                    f"{keys[0]}: the MIME database calls it {sorted(known)}")
        readable = {e for entry in thumbchain.formats() for e in entry["extensions"]}
        self.assertEqual(set(lines) - readable, set(), "lines for formats that do not load")

    def test_a_type_is_listed_exactly_when_its_files_open(self):
        listed = listed_mime_types()
        for format_name, ext, mode, mime in SAMPLES:
            with self.subTest(ext):
                path = self.tmp / f"sample.{ext}"
                # Square: Pillow writes an icon without any image for a picture smaller
                # than its smallest size (16 x 16), a file no reader can open.
                Image.fromarray(gradient(16, 16)).convert(mode).save(path, format_name)
                try:
                    thumbchain.load(str(path))
                    opens = True
                except thumbchain.Error:
                    opens = False
                self.assertEqual(mime in listed, opens,
                                 f"{path.name} {'opens' if opens else 'does not open'}, but "
                                 f"{MIME_LIST.name} {'lists' if mime in listed else 'lacks'} "
                                 f"{mime}")

    def test_the_desktop_entry_offers_the_list(self):
        entry = configparser.ConfigParser(interpolation=None, delimiters=("=",))
        entry.optionxform = str
        entry.read(BINARY_DIR / "packaging" / "thumbchain.desktop")
        offered = set(filter(None, entry["Desktop Entry"]["MimeType"].split(";")))
        self.assertEqual(offered, listed_mime_types())


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="thumbchain-install-")
        cls.prefix = stage_install(cls._dir.name)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def test_files_lie_where_debian_looks(self):
        expected = ["bin/thumbchain-cli", "share/man/man1/thumbchain-cli.1.gz",
                    "lib/python3/dist-packages/thumbchain/__init__.py",
                    "lib/python3/dist-packages/thumbchain/batch.py",
                    "lib/python3/dist-packages/thumbchain/_config.py"]
        if (BINARY_DIR / "thumbchain").exists():
            expected += ["bin/thumbchain", "share/applications/thumbchain.desktop",
                         "share/icons/hicolor/scalable/apps/thumbchain.svg"]
            expected += [f"share/icons/hicolor/{n}x{n}/apps/thumbchain.png" for n in (16, 48, 256)]
        for path in expected:
            with self.subTest(path):
                self.assertTrue((self.prefix / path).is_file())
        icon = self.prefix / "share/icons/hicolor/48x48/apps/thumbchain.png"
        if icon.exists():
            with Image.open(icon) as drawn:
                self.assertEqual(drawn.size, (48, 48))
        config = (self.prefix / "lib/python3/dist-packages/thumbchain/_config.py").read_text()
        self.assertIn('"/usr/bin/thumbchain-cli"', config)

    def test_the_installed_module_imports_with_debians_python(self):
        site = self.prefix / "lib/python3/dist-packages"
        child = subprocess.run(
            ["/usr/bin/python3", "-c", "import thumbchain; print(thumbchain.__file__)"],
            capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(site)})
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertTrue(child.stdout.startswith(str(site)))

    def test_the_man_page_renders_and_describes_every_option(self):
        page = subprocess.run(f"zcat {self.prefix}/share/man/man1/thumbchain-cli.1.gz | "
                              "groff -man -ww -t -Tutf8", shell=True, capture_output=True,
                              text=True)
        self.assertEqual(page.stderr, "")
        text = re.sub(r".\x08", "", page.stdout).replace("\u2010", "-")
        options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", run_cli("--help").stdout))
        self.assertTrue(options)
        for option in sorted(options):
            with self.subTest(option):
                self.assertTrue(option in text, "thumbchain-cli --help lists it; describe it "
                                                "in packaging/thumbchain-cli.1")

    def test_the_window_writes_nothing_into_the_install_folder(self):
        window = self.prefix / "bin" / "thumbchain"
        if not window.exists():
            self.skipTest("the window is not built")
        before = tree(self.prefix)
        with tempfile.TemporaryDirectory() as home:
            env = {**os.environ, "HOME": home, "XDG_CONFIG_HOME": f"{home}/.config",
                   "QT_QPA_PLATFORM": "offscreen"}
            with subprocess.Popen([str(window)], cwd=window.parent, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as started:
                try:
                    started.wait(timeout=3)
                    self.fail(f"the window ended by itself: {started.stderr.read()!r}")
                except subprocess.TimeoutExpired:
                    started.terminate()
                    started.wait(timeout=10)
        self.assertEqual(tree(self.prefix), before)


class PackageTest(TempDirTest):
    def test_the_debian_package_holds_a_working_installation(self):
        built = subprocess.run(["cpack", "--config", str(BINARY_DIR / "CPackConfig.cmake"),
                                "-B", str(self.tmp)], capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        debs = list(self.tmp.glob("thumbchain_*.deb"))
        self.assertEqual(len(debs), 1)
        checked = subprocess.run([str(SOURCE_DIR / "scripts" / "check_package.sh"), str(debs[0])],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main()
