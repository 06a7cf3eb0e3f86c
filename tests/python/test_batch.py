"""Batches on Dask: a LocalCluster of two worker processes on the loopback address."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

from support import TempDirTest, gradient, run_cli, write_picture

PRESET = {"thumbchain-preset": 1,
          "filters": [{"filter": "sharpen", "intensity": 20, "neighbourhood": 2},
                      {"filter": "gamma", "gamma": 1.4},
                      {"filter": "tint", "amount": 30}]}


class BatchTest(TempDirTest):
    # One cluster for the runs that name a scheduler: starting one costs seconds on a busy
    # machine. The first run of the corrupt-folder test starts its own, as a batch does
    # without --scheduler.
    @classmethod
    def setUpClass(cls):
        from distributed import Client, LocalCluster

        cls.cluster = LocalCluster(host="127.0.0.1", n_workers=2, threads_per_worker=1,
                                   processes=True, dashboard_address=None)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def setUp(self):
        super().setUp()
        self.inputs = self.tmp / "in"
        self.inputs.mkdir()
        self.files = []
        for n in range(10):
            name = f"p{n}.jpg" if n % 2 else f"p{n}.png"
            self.files.append(write_picture(self.inputs / name, gradient(640, 400, seed=n)))
        # A PNG cut inside its first chunk: nothing of the picture can be decoded.
        self.broken = str(self.inputs / "broken.png")
        (self.inputs / "broken.png").write_bytes((self.inputs / "p0.png").read_bytes()[:40])
        self.preset = self.tmp / "preset.json"
        self.preset.write_text(json.dumps(PRESET))
        self.out = self.tmp / "out"

    def expected_outputs(self, extension):
        """What thumbchain-cli --preset writes for each good file, by output name."""
        reference = self.tmp / "reference"
        reference.mkdir(exist_ok=True)
        result = {}
        for path in self.files:
            target = reference / f"{os.path.splitext(os.path.basename(path))[0]}.{extension}"
            self.assertEqual(run_cli("--preset", self.preset, path, target).returncode, 0)
            result[target.name] = target.read_bytes()
        return result

    def manifest(self):
        with open(self.out / "manifest.jsonl", encoding="utf-8") as lines:
            return [json.loads(line) for line in lines]

    def run_module(self, *extra, local=False):
        where = ["--workers", "2"] if local else ["--scheduler", self.cluster.scheduler_address]
        if not local:
            self.client.wait_for_workers(2, timeout=60)  # a killed one is back by then
        return subprocess.run(
            [sys.executable, "-m", "thumbchain.batch", "--preset", str(self.preset),
             "--out-dir", str(self.out), *where, *extra, *self.files, self.broken],
            capture_output=True, text=True, timeout=120)

    def test_a_folder_with_a_corrupt_file(self):
        first = self.run_module("--format", "ppm", local=True)
        self.assertEqual(first.returncode, 1, first.stderr)
        entries = {e["input"]: e for e in self.manifest()}
        self.assertEqual(len(self.manifest()), len(entries))
        self.assertEqual(sorted(entries), sorted(self.files + [self.broken]))
        for path in self.files:
            self.assertEqual((entries[path]["status"], entries[path]["reason"]), ("ok", ""))
        failure = entries[self.broken]
        self.assertEqual(failure["status"], "error")
        cli = run_cli("--preset", self.preset, self.broken, self.tmp / "x.ppm")
        self.assertEqual(f"thumbchain-cli: {failure['reason']}", cli.stderr.strip())
        self.assertEqual(failure["output"], str(self.out / "broken.ppm"))

        written = {p.name: p.read_bytes() for p in self.out.iterdir() if p.suffix == ".ppm"}
        self.assertEqual(written, self.expected_outputs("ppm"))

        # The rerun leaves the finished files alone and tries the failed one again, also
        # after an earlier run was killed in the middle of a manifest line.
        with open(self.out / "manifest.jsonl", "a", encoding="utf-8") as manifest:
            manifest.write('{"input": "/cut')
        stamps = {p.name: p.stat().st_mtime_ns for p in self.out.glob("*.ppm")}
        again = self.run_module("--format", "ppm")
        self.assertEqual(again.returncode, 1, again.stderr)
        lines = (self.out / "manifest.jsonl").read_text().splitlines()
        self.assertEqual(lines[len(entries)], '{"input": "/cut')
        self.assertEqual([json.loads(line)["input"] for line in lines[len(entries) + 1:]],
                         [self.broken])
        self.assertEqual({p.name: p.stat().st_mtime_ns for p in self.out.glob("*.ppm")}, stamps)

        # Another preset is another job: every file is made again.
        self.preset.write_text(json.dumps({"thumbchain-preset": 1,
                                           "filters": [{"filter": "blur", "radius": 2}]}))
        other = self.run_module("--format", "ppm")
        self.assertEqual(other.returncode, 1, other.stderr)
        written = {p.name: p.read_bytes() for p in self.out.glob("*.ppm")}
        self.assertEqual(written, self.expected_outputs("ppm"))

    def test_a_bad_preset_stops_before_any_work(self):
        self.preset.write_text('{"thumbchain-preset": 1, "filters": [{"filter": "nope"}]}')
        result = self.run_module()
        self.assertEqual(result.returncode, 2)
        self.assertIn("nope", result.stderr)
        self.assertFalse((self.out / "p0.png").exists())

    def test_load_limits_reach_every_file(self):
        # 640 x 400 is 0.256 megapixels.
        result = self.run_module("--max-megapixels", "0.2")
        self.assertEqual(result.returncode, 1, result.stderr)
        entries = {e["input"]: e for e in self.manifest()}
        for path in self.files:
            cli = run_cli("--max-megapixels", "0.2", "--preset", self.preset, path,
                          self.tmp / "x.png")
            self.assertEqual(cli.returncode, 1)
            self.assertEqual(f"thumbchain-cli: {entries[path]['reason']}", cli.stderr.strip())
        self.assertEqual(list(self.out.glob("*.png")), [])

    def test_a_killed_worker_loses_no_file(self):
        client = self.client
        client.wait_for_workers(2, timeout=60)
        pids = client.run(os.getpid)
        command = [sys.executable, "-m", "thumbchain.batch", "--preset", str(self.preset),
                   "--out-dir", str(self.out), "--scheduler", self.cluster.scheduler_address,
                   *self.files]
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as running:
            killed = None
            deadline = time.monotonic() + 60
            while killed is None and running.poll() is None and time.monotonic() < deadline:
                for address, keys in client.processing().items():
                    if keys and address in pids:
                        os.kill(pids[address], signal.SIGKILL)
                        killed = address
                        break
                time.sleep(0.005)
            _, stderr = running.communicate(timeout=90)
        self.assertIsNotNone(killed, "no worker was seen at work")
        self.assertEqual(running.returncode, 0, stderr)
        entries = self.manifest()
        self.assertEqual(sorted(e["input"] for e in entries), sorted(self.files))
        self.assertTrue(all(e["status"] == "ok" for e in entries))
        written = {p.name: p.read_bytes() for p in self.out.glob("*.png")}
        self.assertEqual(written, self.expected_outputs("png"))


if __name__ == "__main__":
    unittest.main()
