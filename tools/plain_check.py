"""Every `tavik` command, run as a user of a plain install runs it.

Run it with the python of a virtual environment that holds the package and
its dependencies only (no test extras, so no pandas, polars or pytest):

    build/plain/venv/bin/python tools/plain_check.py

It writes the demo log with `tavik demo`, then runs every command (each of
its output formats at least once) on the demo log and on a real capture of
../shared/data/real/ (relative to the repository; skipped with a message
when absent), `export` of one log and of several, `sql` over several logs
and over an exported dataset, and `view` (its page and API fetched with the
printed token, then stopped with SIGINT). A run fails on an unexpected exit
status, a traceback or a raw Python warning in its output, or when it does
not end within its time limit. Exit status: 0 when every run is as
expected, 1 otherwise.
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import tavik
from tavik.cli import commands, diff, view  # noqa: F401  (diff and view register their commands)

REPO = Path(__file__).resolve().parents[1]
REAL = REPO.parent / "shared" / "data" / "real"
TAVIK = str(Path(sys.executable).with_name("tavik"))
TIME_LIMIT = 120  # seconds for one run

# Signs of a fault in the output: a traceback, or a warning printed raw by Python's warnings module
# ("path.py:123: UserWarning: ...") rather than as one "tavik: warning:" line.
FAULTS = re.compile(r"Traceback \(most recent call last\)|^\S+:\d+: \w*Warning: ", re.MULTILINE)

RULES = {
    "process.yml": """\
title: A program started
id: 0c9e5a2e-4d1b-4f57-9d4e-2a7d6f0e1a01
status: test
level: low
tags: [attack.execution]
logsource: {product: windows, category: process_creation}
detection:
  selection: {Image|endswith: '.exe'}
  condition: selection
""",
    "files.yml": """\
title: Files under Windows
id: 0c9e5a2e-4d1b-4f57-9d4e-2a7d6f0e1a02
status: test
level: medium
logsource: {product: windows, category: file_access}
detection:
  selection: {TargetFilename|contains: '\\Windows\\'}
  condition: selection
""",
    "registry.yml": """\
title: Run keys
id: 0c9e5a2e-4d1b-4f57-9d4e-2a7d6f0e1a03
status: test
level: high
logsource: {product: windows, category: registry_event}
detection:
  selection: {TargetObject|contains: '\\CurrentVersion\\'}
  condition: selection
""",
}

SQL_QUERIES = [
    "SELECT count(*) FROM events",
    "SELECT * FROM captures",
    "SELECT * FROM processes",
    "SELECT * FROM modules",
    "SELECT * FROM events",
    "SELECT operation, count(*) AS n, min(timestamp) AS first, max(duration) AS longest FROM events GROUP BY 1",
]


@dataclass
class Run:
    """One command line and the exit statuses it may end with."""

    args: list[str]
    statuses: tuple[int, ...] = (0,)


def formats(command: str) -> list[str]:
    """The choices of the command's --format option, as its command line declares them."""
    for param in commands.cli.commands[command].params:
        if param.name == "fmt":
            return list(param.type.choices)  # type: ignore[attr-defined]
    return []


def choices(command: str, name: str) -> list[str]:
    for param in commands.cli.commands[command].params:
        if param.name == name:
            return list(param.type.choices)  # type: ignore[attr-defined]
    raise LookupError(f"{command} has no parameter {name}")


def crossed(base: list[str], variants: list[list[str]], fmts: list[str]) -> list[Run]:
    """Every variant and every format at least once, in as few runs as that takes."""
    n = max(len(variants), len(fmts), 1)
    variants = variants or [[]]
    runs = []
    for i in range(n):
        fmt = ["--format", fmts[i % len(fmts)]] if fmts else []
        runs.append(Run(base + variants[i % len(variants)] + fmt))
    return runs


def picks(log: str) -> tuple[int, int]:
    """A process index of the log and the index of an event with a stack (0 when none has one)."""
    with tavik.open_log(log) as reader:
        process = reader.processes(0)[0]["process_index"]
        for i, event in enumerate(tavik.iter_events(reader, ["stacktrace"])):
            if event["stacktrace"]:
                return process, i
    return process, 0


def runs_on(log: str, work: Path, rules: Path) -> dict[str, list[Run]]:
    """The runs of each command (but demo) on one log; outputs go under `work`."""
    process, stacked = picks(log)
    # viewer-csv has fixed columns; the other formats are written once with every field.
    export_runs = [Run([log, str(work / f"export.{fmt}"), "--format", fmt]
                       + ([] if fmt == "viewer-csv" else ["--fields", "all"])) for fmt in formats("export")]
    return {
        "info": crossed([log], [[], ["--tz", "local"]], formats("info")),
        "processes": crossed([log], [], formats("processes")),
        "tree": [Run([log])],
        "modules": crossed([log], [[str(process)]], formats("modules")),
        "events": crossed([log], [[], ["--wrap", "--tz", "+02:00"], ["--fields", "event_index,detail,stacktrace"],
                                  ["-w", "operation", "begins with", "Reg", "-x", "result", "is", "SUCCESS"]],
                          formats("events")),
        "export": export_runs + [Run([log, str(work) + "/one-log-dataset/"])],
        "sql": crossed([log], [[q] for q in SQL_QUERIES], formats("sql")),
        "summary": crossed([log], [[kind] for kind in choices("summary", "kind")], formats("summary")),
        "event": crossed([log, str(stacked)], [], formats("event")),
        "stack": crossed([log, str(stacked)], [], formats("stack")),
        "stats": crossed([log], [[], ["--top", "3", "-w", "event_class", "is", "File System"]], formats("stats")),
        "hunt": crossed([log, "--rules", str(rules)], [[], ["--report", "--level", "medium"]], formats("hunt")),
        "diff": crossed([log, log], [[], ["--no-normalize", "all", "--by-process"]], formats("diff")),
    }


def runs_on_several(logs: list[str], work: Path, rules: Path, damaged: str) -> list[Run]:
    """Runs over several logs at once (the dataset of `dataset_export` written first): sql, hunt, exports."""
    dataset = str(work / "dataset")
    again = [logs[0], os.path.join(os.path.dirname(logs[0]), ".", os.path.basename(logs[0]))]
    return [
        Run(["export", *again, str(work / "twice")]),
        # A damaged log is named and skipped; the others are written and the command ends (status 1).
        Run(["export", logs[0], damaged, *logs[1:], str(work / "with-damaged"), "--jobs", "2"], (1,)),
        Run(["sql", *logs, "SELECT capture, count(*) AS n, min(timestamp) AS first FROM events GROUP BY 1"]),
        Run(["hunt", *logs, "--rules", str(rules), "--format", "jsonl"]),
        Run(["diff", logs[0], logs[-1]]),
    ] + [Run(["sql", dataset, query, "--format", fmt])  # a dataset holds no modules table
         for query, fmt in zip([q for q in SQL_QUERIES if "modules" not in q], itertools.cycle(formats("sql")))]


def dataset_export(logs: list[str], work: Path) -> Run:
    return Run(["export", *logs, str(work / "dataset"), "--fields", "all"])


def execute(run: Run) -> str | None:
    """Run `tavik ARGS`; None when it ends as expected, else what went wrong."""
    try:
        proc = subprocess.run([TAVIK, *run.args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace", timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired as exc:
        return f"did not end within {TIME_LIMIT} s\n{_text(exc.stderr)[-2000:]}"
    return verdict(proc.returncode, proc.stdout, proc.stderr, run.statuses)


def verdict(status: int, stdout: str, stderr: str, statuses: tuple[int, ...]) -> str | None:
    fault = FAULTS.search(stdout) or FAULTS.search(stderr)
    if status in statuses and not fault:
        return None
    what = f"exit status {status}" if status not in statuses else "a traceback or raw warning in its output"
    return f"{what}\n{stderr[-3000:] or stdout[-3000:]}"


def _text(data: bytes | str | None) -> str:
    if isinstance(data, bytes):
        return data.decode("utf-8", "replace")
    return data or ""


def check_view(log: str) -> str | None:
    """Start `tavik view`, fetch its page and every API answer with the printed token, stop it with SIGINT."""
    proc = subprocess.Popen([TAVIK, "view", log, "--no-browser", "--port", "0"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    problem = None
    try:
        line = proc.stdout.readline() if proc.stdout else ""  # "tavik: serving LOG (N events) at URL"
        found = re.search(r" at (http://\S+\?token=(\S+))$", line.strip())
        if not found:
            problem = f"printed no address: {line!r}"
        else:
            base = found.group(1).split("?")[0].rstrip("/")
            token = found.group(2)
            paths = ["/", "/static/app.js", "/api/info", "/api/rows?limit=50", "/api/processes", "/api/timeline",
                     "/api/event/0"]
            info = json.loads(_fetch(base + "/api/info", token))
            paths += [f"/api/summary?by={by}" for by in info["summaries"]]
            for path in paths:
                _fetch(base + path, token)
    except Exception as exc:  # an answer other than 200, or none
        problem = f"{type(exc).__name__}: {exc}"
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            stdout, stderr = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            stdout, stderr = proc.communicate()
            problem = problem or "did not stop within 30 s of SIGINT"
    if problem is not None:
        return f"{problem}\n{stderr[-3000:]}"
    return verdict(proc.returncode, stdout, stderr, (0, 130))


def _fetch(url: str, token: str) -> bytes:
    request = urllib.request.Request(url, headers={"X-Tavik-Token": token})
    with urllib.request.urlopen(request, timeout=TIME_LIMIT) as answer:
        return answer.read()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=2, help="commands run at once (default: 2)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder and print its path")
    options = parser.parse_args()
    if "pandas" in sys.modules or _importable("pandas"):
        print("plain_check: pandas is importable here; run this with a plain install's python", file=sys.stderr)
        return 1

    work = Path(tempfile.mkdtemp(prefix="tavik-plain-"))
    failures: list[tuple[str, str]] = []
    count = 0

    def report(label: str, problem: str | None) -> None:
        nonlocal count
        count += 1
        if problem is not None:
            failures.append((label, problem))
            print(f"plain_check: FAILED: {label}: {problem.splitlines()[0]}", flush=True)

    try:
        started = time.monotonic()
        demo = Run(["demo", "--output", str(work / "demo")])
        report(label_of(demo), execute(demo))
        demo_log = str(work / "demo" / "demo.pml")
        if not os.path.isfile(demo_log):
            print("plain_check: tavik demo wrote no log; nothing else can run", file=sys.stderr)
            return 1
        logs = [demo_log]
        real = sorted(REAL.glob("*.PML")) + sorted(REAL.glob("*.pml")) if REAL.is_dir() else []
        if real:
            logs.append(str(real[0]))
        else:
            print(f"plain_check: no real capture in {REAL}; the real-capture runs are skipped", flush=True)
        rules = work / "rules"
        rules.mkdir()
        for name, text in RULES.items():
            (rules / name).write_text(text)
        damaged = work / "damaged.pml"
        image = bytearray(Path(demo_log).read_bytes())
        image[4] = 7  # the format version
        damaged.write_bytes(bytes(image))

        every_log = logs + [str(p) for p in real[1:]]
        first = dataset_export(every_log, work)
        report(label_of(first), execute(first))
        planned: dict[str, Run] = {}
        for n, log in enumerate(logs):
            out = work / f"log{n}"
            out.mkdir()
            by_command = runs_on(log, out, rules)
            missing = set(commands.cli.commands) - set(by_command) - {"demo", "view"}
            if missing:
                print(f"plain_check: no runs for the command(s) {', '.join(sorted(missing))}: add them here",
                      file=sys.stderr)
                return 1
            for command, runs in by_command.items():
                for run in runs:
                    run.args.insert(0, command)
                    planned[label_of(run)] = run
        for run in runs_on_several(every_log, work, rules, str(damaged)):
            planned[label_of(run)] = run

        with cf.ThreadPoolExecutor(max(1, options.jobs)) as pool:
            futures = {pool.submit(execute, run): label for label, run in planned.items()}
            futures.update({pool.submit(check_view, log): f"tavik view {log}" for log in logs})
            for future in cf.as_completed(futures):
                report(futures[future], future.result())

        print(f"plain_check: {count} runs of tavik in {time.monotonic() - started:.0f} s, {len(failures)} failed",
              flush=True)
        for label, problem in failures:
            print(f"\n--- {label}\n{problem.rstrip()}", file=sys.stderr)
        return 1 if failures else 0
    finally:
        if options.keep:
            print(f"plain_check: outputs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def label_of(run: Run) -> str:
    return " ".join(["tavik", *run.args])


def _importable(name: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(name) is not None


if __name__ == "__main__":
    sys.exit(main())
