"""Runs a preset over many pictures on a Dask cluster.

    python3 -m thumbchain.batch --preset P --out-dir OUT [--format EXT]
                                [--scheduler ADDRESS] FILES...

Each file is one task; the task runs thumbchain-cli on it, so the bytes are those of
``thumbchain-cli --preset P FILE OUT/<name>.<ext>``, and a hostile file can end nothing but
its own process. Every finished file adds a line to OUT/manifest.jsonl; a rerun skips the
files whose last line for the same preset, options and format says "ok" and whose output
still exists. Without --scheduler, a
LocalCluster on 127.0.0.1 runs the work. On a cluster, the files and OUT must be reachable
under the same paths from every worker, and each worker needs thumbchain installed.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MANIFEST = "manifest.jsonl"
# Presets are a few hundred bytes; thumbchain-cli refuses files over 1 MB as well.
MAX_PRESET_BYTES = 1 << 20
# Exceptions of a task are retried this often; a worker that dies has its tasks moved to
# another by the scheduler itself (distributed.scheduler.allowed-failures).
TASK_RETRIES = 2
EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
# How long a scheduler without workers is given to get one.
WORKER_WAIT = 60
CLI_USAGE_STATUS = 2


class UsageError(Exception):
    """A mistake in the command line or the preset: nothing is processed."""


def find_cli():
    """The thumbchain-cli to run: $THUMBCHAIN_CLI, this build's or installation's, or PATH's."""
    chosen = os.environ.get("THUMBCHAIN_CLI")
    if chosen:
        return chosen
    try:
        from . import _config

        if os.access(_config.CLI, os.X_OK):
            return _config.CLI
    except ImportError:
        pass
    found = shutil.which("thumbchain-cli")
    if not found:
        raise FileNotFoundError("thumbchain-cli is neither installed nor named by $THUMBCHAIN_CLI")
    return found


def output_stem(input_name):
    """The name thumbchain-cli --out-dir gives: the stem, with -INDEX for FILE::INDEX."""
    name, sep, index = input_name.rpartition("::")
    if sep and index.lstrip("+-").isdigit():
        return f"{Path(name).stem}-{int(index)}"
    return Path(input_name).stem


def cli_reason(stderr, status):
    """The CLI's own message line, without its program-name prefix."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    lines = [line for line in lines if not line.startswith("Run with --help")]
    if lines:
        text = lines[-1]
        prefix = "thumbchain-cli: "
        return text[len(prefix):] if text.startswith(prefix) else text
    if status < 0:
        return f"thumbchain-cli ended by signal {signal.Signals(-status).name}"
    return f"thumbchain-cli ended with status {status}"


def process_file(preset_text, options, input_path, output_path, timeout):
    """One task: the worker's thumbchain-cli on one file. Returns its manifest fields."""
    started = time.monotonic()
    cli = find_cli()
    # The preset travels with the task, so workers need no access to the client's file.
    with tempfile.NamedTemporaryFile("w", suffix=".json", prefix="thumbchain-preset-") as preset:
        preset.write(preset_text)
        preset.flush()
        command = [cli, "--preset", preset.name, *options, input_path, output_path]
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True, errors="replace",
                                  timeout=timeout or None)
            status, reason = done.returncode, ""
            if status != 0:
                reason = cli_reason(done.stderr, status)
        except subprocess.TimeoutExpired:
            status, reason = -1, f"no result after {timeout} seconds"
    return {"status": "ok" if status == 0 else "error", "reason": reason,
            "seconds": round(time.monotonic() - started, 3), "usage": status == CLI_USAGE_STATUS}


def job_key(preset_text, options, extension):
    """What makes two runs the same job: a rerun with another preset or format redoes all."""
    text = json.dumps([preset_text, options, extension])
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def read_done(manifest_path, job):
    """Inputs whose last manifest line of this job is "ok" with the output still there."""
    last = {}
    try:
        with open(manifest_path, encoding="utf-8") as lines:
            for line in lines:
                try:
                    entry = json.loads(line)
                    if entry.get("job") == job:
                        last[entry["input"]] = entry
                except (ValueError, KeyError, TypeError):
                    continue  # a line cut short by a crash of an earlier run
    except FileNotFoundError:
        pass
    return {name for name, entry in last.items()
            if entry.get("status") == "ok" and os.path.isfile(entry.get("output", ""))}


def last_line_unfinished(manifest_path):
    try:
        with open(manifest_path, "rb") as data:
            data.seek(0, os.SEEK_END)
            if data.tell() == 0:
                return False
            data.seek(-1, os.SEEK_END)
            return data.read(1) != b"\n"
    except FileNotFoundError:
        return False


def plan(files, out_dir, extension, done):
    """(input, output) pairs to run, the skipped inputs, and the inputs refused up front."""
    todo, skipped, refused, taken = [], [], [], {}
    for name in files:
        path = os.path.abspath(name) if "::" not in name else name
        output = os.path.join(out_dir, f"{output_stem(name)}.{extension}")
        if output in taken:
            refused.append((path, output, f"{output} is also the output of {taken[output]}"))
            continue
        taken[output] = path
        (skipped if path in done else todo).append((path, output))
    return todo, skipped, refused


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m thumbchain.batch",
        description="Run a thumbchain preset over many pictures on a Dask cluster.")
    parser.add_argument("--preset", required=True, metavar="P", help="the preset file")
    parser.add_argument("--out-dir", required=True, metavar="OUT",
                        help="where OUT/<name>.<ext> and OUT/manifest.jsonl go")
    parser.add_argument("--format", default="png", metavar="EXT",
                        help="the output extension (default png)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (tcp://host:port); without it a "
                             "LocalCluster on 127.0.0.1")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the LocalCluster (default: the cores)")
    parser.add_argument("--timeout", type=float, default=0, metavar="SECONDS",
                        help="give up on a file after this long (default: never)")
    parser.add_argument("--thumbnail", action="store_true",
                        help="run on the thumbnail, as thumbchain-cli --thumbnail")
    parser.add_argument("--max-megapixels", type=float, metavar="N",
                        help="refuse larger pictures, as thumbchain-cli --max-megapixels")
    parser.add_argument("--max-memory", type=float, metavar="MB",
                        help="refuse loads that need more, as thumbchain-cli --max-memory")
    parser.add_argument("--strict", action="store_true",
                        help="a load with warnings counts as failed, as thumbchain-cli --strict")
    parser.add_argument("files", nargs="+", metavar="FILES")
    return parser.parse_args(argv)


def cli_options(args):
    """The options every task passes on to thumbchain-cli."""
    options = ["--thumbnail"] if args.thumbnail else []
    for name, value in (("--max-megapixels", args.max_megapixels),
                        ("--max-memory", args.max_memory)):
        if value is not None:
            if not value > 0:
                raise UsageError(f"{name} {value:g}: must be a positive number")
            options += [name, repr(value)]
    if args.strict:
        options.append("--strict")
    return options


def read_preset(path):
    try:
        with open(path, "rb") as source:
            data = source.read(MAX_PRESET_BYTES + 1)
    except OSError as error:
        raise UsageError(f"cannot read the preset {path}: {error.strerror}") from None
    if len(data) > MAX_PRESET_BYTES:
        raise UsageError(f"the preset {path} is over {MAX_PRESET_BYTES} bytes")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise UsageError(f"the preset {path} is not UTF-8 text") from None


def check_preset(preset_text, path):
    """Reads the preset once here, with the reader of the CLI, before any worker starts."""
    import numpy as np

    from . import ChainError, run

    try:
        run(np.zeros((1, 1, 3), np.uint8), preset_text)
    except ChainError as error:
        raise UsageError(str(error).replace("preset <text>", f"preset {path}", 1)) from None


def check_workers(client):
    """A cluster whose workers lack thumbchain would fail every file: stop before the work."""

    # A nested function travels by value; a module function would need thumbchain on the
    # worker to be unpickled at all.
    def problem():
        try:
            from thumbchain.batch import find_cli

            find_cli()
        except Exception as error:  # reported for each worker, so all of them are named
            return f"{type(error).__name__}: {error}"
        return None

    try:
        client.wait_for_workers(1, timeout=WORKER_WAIT)
    except TimeoutError:
        raise UsageError(f"no worker joined the scheduler within {WORKER_WAIT} seconds") from None
    found = {address: text for address, text in client.run(problem).items() if text}
    if found:
        raise UsageError("; ".join(f"worker {a}: {t}" for a, t in sorted(found.items())))


def start_client(scheduler, workers):
    from distributed import Client, LocalCluster

    if scheduler:
        return Client(scheduler), None
    cluster = LocalCluster(host="127.0.0.1", n_workers=workers or os.cpu_count() or 1,
                           threads_per_worker=1, processes=True, dashboard_address=None)
    return Client(cluster), cluster


def run_batch(client, preset_text, options, todo, manifest, job, timeout=0, report=None):
    """Maps the files over client and appends a manifest line as each one ends.

    Returns the number of failed files. A file whose command line was a usage error (a
    preset the CLI refuses, an unknown format) stops the whole batch with UsageError."""
    from distributed import as_completed

    futures = {}
    for input_path, output_path in todo:
        future = client.submit(process_file, preset_text, options, input_path, output_path,
                               timeout, pure=False, retries=TASK_RETRIES)
        futures[future] = (input_path, output_path)
    failed = 0
    for future in as_completed(futures):
        input_path, output_path = futures[future]
        try:
            result = future.result()
        except Exception as error:  # the task itself broke (not the file): say so, go on
            result = {"status": "error", "reason": f"task failed: {error!r}", "seconds": None,
                      "usage": False}
        if result.pop("usage"):
            client.cancel(list(futures))
            raise UsageError(result["reason"])
        entry = {"input": input_path, "output": output_path, **result, "job": job}
        manifest.write(json.dumps(entry) + "\n")
        manifest.flush()
        if result["status"] != "ok":
            failed += 1
        if report:
            report(entry)
    return failed


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        preset_text = read_preset(args.preset)
        check_preset(preset_text, args.preset)
        extension = args.format.lstrip(".").lower()
        if not extension or "/" in extension:
            raise UsageError(f"--format {args.format}: not an extension")
        out_dir = os.path.abspath(args.out_dir)
        try:
            os.makedirs(out_dir, exist_ok=True)
        except OSError as error:
            raise UsageError(f"cannot create {out_dir}: {error.strerror}") from None
        manifest_path = os.path.join(out_dir, MANIFEST)
        options = cli_options(args)
        job = job_key(preset_text, options, extension)
        todo, skipped, refused = plan(args.files, out_dir, extension,
                                      read_done(manifest_path, job))
    except UsageError as error:
        print(f"thumbchain.batch: {error}", file=sys.stderr)
        return EXIT_USAGE

    failed = len(refused)
    ran_failed = 0
    cut_short = last_line_unfinished(manifest_path)
    with open(manifest_path, "a", encoding="utf-8") as manifest:
        # A line an earlier run left unfinished (it was killed) must not swallow the next.
        if cut_short:
            manifest.write("\n")
        for input_path, output_path, reason in refused:
            manifest.write(json.dumps({"input": input_path, "output": output_path,
                                       "status": "error", "reason": reason,
                                       "seconds": 0, "job": job}) + "\n")
            print(f"thumbchain.batch: {input_path}: {reason}", file=sys.stderr)
        manifest.flush()
        if todo:
            client, cluster = start_client(args.scheduler, args.workers)
            try:
                check_workers(client)
                ran_failed = run_batch(
                    client, preset_text, options, todo, manifest, job, args.timeout,
                    lambda e: e["status"] != "ok" and print(
                        f"thumbchain.batch: {e['input']}: {e['reason']}", file=sys.stderr))
            except UsageError as error:
                print(f"thumbchain.batch: {error}", file=sys.stderr)
                return EXIT_USAGE
            finally:
                client.close()
                if cluster:
                    cluster.close()
    failed += ran_failed
    done = len(todo) - ran_failed
    print(f"thumbchain.batch: {done} done, {failed} failed, {len(skipped)} already done",
          file=sys.stderr)
    return EXIT_FAILED if failed else EXIT_OK


if __name__ == "__main__":
    # Through the importable module, so that the tasks name thumbchain.batch.process_file,
    # which every worker imports, rather than a function of this __main__.
    from thumbchain.batch import main as batch_main

    sys.exit(batch_main())
