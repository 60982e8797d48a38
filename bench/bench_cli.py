"""Throughput and memory of `tavik events` on large synthetic logs.

Writes logs of N and 2N events (default N = 1,000,000) with a realistic mix
of file-system, registry and network events (paths, detail blocks, five
processes), then runs the command as a user would, output thrown away:

    tavik events LOG --format jsonl       (default fields, with detail)
    tavik events LOG --format csv
    tavik events LOG --format table       (a terminal-width table: COLUMNS=120)
    tavik events LOG --format viewer-csv
    tavik events LOG --format jsonl --where operation regex File   (filtered)

and prints events per second (events written / wall time of the whole
command, start-up included; and per CPU second, which depends less on other
load on the machine) and the peak memory of the command process:
ru_maxrss, which also counts the pages of the mapped log read so far, and
the peak of its anonymous resident memory, its own heap. The latter must
stay flat from N to 2N events: the command streams in batches and filters
in windows. The last line is the floor: read_events_batch alone.

    PYTHONPATH=build/NAME:src python3 bench/bench_cli.py [--events N] [--keep]

The logs go to a temporary directory (never into the repository) and are
removed afterwards unless --keep is given.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import tavik  # noqa: E402
from tavik.testing import EventTemplate, PmlWriter, write_bulk  # noqa: E402
from tavik.testing import details_fs as fs  # noqa: E402
from tavik.testing import details_network as net  # noqa: E402
from tavik.testing import details_registry as reg  # noqa: E402

NAME_NOT_FOUND = 0xC0000034


def templates() -> list[EventTemplate]:
    """Ten events of the kinds a real capture is made of."""
    doc = "C:\\Users\\alice\\AppData\\Local\\Packages\\Microsoft.Windows.Search\\LocalState\\index.dat"
    dll = "C:\\Windows\\System32\\DriverStore\\FileRepository\\display.inf_amd64\\nvldumdx.dll"
    key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\app.exe"
    stack = [0xFFFFF80000000000 + 0x1000 * k for k in range(8)]
    return [
        EventTemplate(event_class=3, operation=fs.OP_CREATE_FILE, duration=41, stack=stack,
                      details=fs.fs_detail(True, io=fs.create_file_io(True, disposition=1, options=0x60, share=3),
                                           path=doc, tail=fs.create_file_tail(0x80100080))),
        EventTemplate(event_class=3, operation=fs.OP_READ_FILE, duration=25,
                      details=fs.fs_detail(True, io=fs.read_write_io(True, length=4096, offset=8192), path=doc)),
        EventTemplate(event_class=3, operation=fs.OP_QUERY_INFORMATION_FILE, duration=7,
                      details=fs.fs_detail(True, sub_op=5, path=doc),
                      extra=fs.standard_info(allocation=65536, end_of_file=61234, links=1)),
        EventTemplate(event_class=3, operation=fs.OP_CREATE_FILE, duration=30, result=NAME_NOT_FOUND,
                      details=fs.fs_detail(True, io=fs.create_file_io(True, disposition=1), path=dll,
                                           tail=fs.create_file_tail(0x00100080))),
        EventTemplate(event_class=3, operation=38, duration=3, details=fs.fs_detail(True, path=doc)),
        EventTemplate(event_class=2, operation=reg.OP_REG_OPEN_KEY, duration=9,
                      details=reg.open_key(key, 0x20019), extra=reg.open_result(0x20019, 2)),
        EventTemplate(event_class=2, operation=reg.OP_REG_QUERY_VALUE, duration=5,
                      details=reg.query_value(key + "\\Debugger", 2, 144),
                      extra=reg.value_partial_info(reg.REG_SZ, reg.reg_sz("C:\\tools\\dbg.exe"))),
        EventTemplate(event_class=2, operation=reg.OP_REG_OPEN_KEY, duration=6, result=NAME_NOT_FOUND,
                      details=reg.open_key(key + "\\PerfOptions", 0x20019)),
        EventTemplate(event_class=5, operation=net.OP_SEND, duration=0,
                      details=net.network("10.0.0.15", 50112, "93.184.215.14", 443, length=517,
                                          pairs=[("seqnum", "0"), ("connid", "0")])),
        EventTemplate(event_class=5, operation=net.OP_RECEIVE, duration=0,
                      details=net.network("10.0.0.15", 50112, "93.184.215.14", 443, length=4096)),
    ]


def base_writer() -> PmlWriter:
    w = PmlWriter(computer_name="BENCH-HOST")
    for i, name in enumerate(["System", "svchost.exe", "explorer.exe", "SearchIndexer.exe", "chrome.exe"], 1):
        w.add_process(process_index=i, pid=4 * i + 100, process_name=name, image_path=f"C:\\Windows\\{name}",
                      command_line=f"{name} --bench")
    w.add_host(net.addr16("93.184.215.14"), "example.org")
    w.add_port(443, True, "https")
    return w


def _rss_anon_kib(pid: int) -> int:
    """Resident anonymous memory of a process (heap and stacks, not mapped file pages)."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(args: list[str], env: dict[str, str] | None = None) -> tuple[float, float, int, int]:
    """(wall seconds, CPU seconds, peak RSS MiB, peak anonymous RSS MiB) of `python -m tavik ARGS`.

    Standard output is discarded.

    Peak RSS (ru_maxrss) also counts the pages of the mapped log that were
    read, which grow with the log and belong to the page cache; the
    anonymous part, sampled every 20 ms, is the process's own memory.
    """
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "tavik", *args], stdout=subprocess.DEVNULL,
                            env=dict(os.environ, **(env or {})))
    anon = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        anon = max(anon, _rss_anon_kib(proc.pid))
        time.sleep(0.02)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"tavik {' '.join(args)} failed with status {proc.returncode}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss // 1024, anon // 1024


_OPEN_ONLY = """
import sys, tavik, tavik.cli.group
reader = tavik.open_log(sys.argv[1])
print(next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("RssAnon:")))
"""


def open_baseline(path: Path) -> int:
    """Anonymous memory (MiB) of a process that has loaded the command line and opened the log.

    That is the floor under any command: the interpreter, the libraries and
    the module's tables of the log (8 bytes per event for the event offsets).
    """
    out = subprocess.run([sys.executable, "-c", _OPEN_ONLY, str(path)], capture_output=True, text=True, check=True)
    return int(out.stdout) // 1024


def module_floor(path: Path, fields: list[str]) -> float:
    """Events per second of read_events_batch alone (same fields, batches of 2048), in this process."""
    reader = tavik.open_log(path)
    n = reader.event_count
    start = time.perf_counter()
    for lo in range(0, n, 2048):
        reader.read_events_batch(list(range(lo, min(n, lo + 2048))), fields, 0)
    elapsed = time.perf_counter() - start
    reader.close()
    return n / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=1_000_000, help="events in the smaller log")
    parser.add_argument("--keep", action="store_true", help="keep the logs")
    opts = parser.parse_args()

    # The command runs the same package and module as this script imported.
    import _tavik_core

    dirs = [str(Path(tavik.__file__).resolve().parents[1]), str(Path(_tavik_core.__file__).resolve().parent)]
    os.environ["PYTHONPATH"] = os.pathsep.join(dirs + [p for p in [os.environ.get("PYTHONPATH")] if p])
    tmp = Path(tempfile.mkdtemp(prefix="tavik-bench-cli-"))
    sizes = [opts.events, 2 * opts.events]
    logs = {}
    for n in sizes:
        t0 = time.perf_counter()
        logs[n] = write_bulk(tmp / f"bench-{n}.pml", n, templates(), writer=base_writer(),
                             process_indices=[1, 2, 3, 4, 5, 3, 4], tids=[100, 200, 300])
        print(f"wrote {n:,} events ({logs[n].stat().st_size / 2**20:.0f} MiB) in {time.perf_counter() - t0:.1f} s")

    reader = tavik.open_log(logs[sizes[0]])
    matched = tavik.count_events(reader, ["operation", "regex", "File"])
    reader.close()
    commands = [
        ("jsonl", ["--format", "jsonl"], 1.0, None),
        ("csv", ["--format", "csv"], 1.0, None),
        ("table, 120 columns", ["--format", "table"], 1.0, {"COLUMNS": "120"}),
        ("viewer-csv", ["--format", "viewer-csv"], 1.0, None),
        ("jsonl, --where operation regex File", ["--format", "jsonl", "--where", "operation", "regex", "File"],
         matched / sizes[0], None),
    ]
    baseline = {n: open_baseline(logs[n]) for n in sizes}
    print()
    print(f"{'tavik events ...':<38}{'events':>11}{'wall s':>8}{'events/s':>10}{'CPU s':>7}{'ev/CPU-s':>10}"
          f"{'peak RSS':>10}{'anon RSS':>10}{'anon - open':>13}")
    for label, args, share, env in commands:
        for n in sizes:
            seconds, cpu, rss, anon = run(["events", str(logs[n]), *args], env)
            written = round(n * share)
            print(f"{label:<38}{written:>11,}{seconds:>8.1f}{written / seconds:>10,.0f}{cpu:>7.1f}"
                  f"{written / cpu:>10,.0f}{rss:>6} MiB{anon:>6} MiB{anon - baseline[n]:>9} MiB")
    print("\nanon - open: the command's anonymous memory above that of a process that has only opened the log "
          f"({', '.join(f'{baseline[n]} MiB for {n:,}' for n in sizes)} events)")
    seconds, _, rss, anon = run(["info", str(logs[sizes[1]])])
    print(f"for scale: 'tavik info' on {sizes[1]:,} events: {seconds:.1f} s, peak RSS {rss} MiB, anon {anon} MiB")
    default = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
    print(f"floor: read_events_batch of the default fields alone: {module_floor(logs[sizes[0]], default):,.0f} events/s")
    if opts.keep:
        print(f"logs kept in {tmp}")
    else:
        for path in logs.values():
            path.unlink()
        tmp.rmdir()


if __name__ == "__main__":
    main()
