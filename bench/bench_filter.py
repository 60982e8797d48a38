"""Filter scan benchmark.

Writes a synthetic log (default 10 million events of a realistic mix),
then times `filter_events` with 1 and 2 threads for a header-only filter
(pid == x; once matching no event, so that building the result list does
not count), an operation name by number ("is") and as a pattern, a process
name by relation and by pattern and an operation pattern, next to the
floor: a minimal C++ loop, compiled here with g++ -O2, that reads each
event's 52-byte header through the offsets array. A second, smaller log
(default 1 million events) times path relations and patterns and detail
relations and patterns, which decode every event's detail block: on its
JSON text ("detail") and on its display text ("detail_text", rendered as
the Detail column shows it, which the command line's, the viewer's and the
hunt's detail rules read), beside the same relations on the path.

Each figure is the best of --repeat rounds after one warm-up run (the first
scan of a mapping pays its page faults); a round times the floor, one thread
and two threads back to back. The 2-thread figures need two idle cores: the
load average is printed at the start and the end.

    PYTHONPATH=build/NAME:src python3 bench/bench_filter.py [--events N] [--mix-events N]
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import _tavik_core

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

from tavik.testing.filter_logs import write_mix_log  # noqa: E402

FLOOR_SOURCE = textwrap.dedent(
    r"""
    // Floor of a filter scan: read every event's 52-byte header through the
    // offsets array, with the bounds check a worker makes. Kept running: one
    // timed pass per line read from stdin, after one pass that warms up.
    #include <chrono>
    #include <cstdint>
    #include <cstdio>
    #include <cstring>
    #include <fcntl.h>
    #include <sys/mman.h>
    #include <sys/stat.h>
    #include <unistd.h>
    #include <vector>

    template <class T> static T rd(const uint8_t* p) { T v; std::memcpy(&v, p, sizeof v); return v; }

    int main(int argc, char** argv) {
        if (argc < 2) return 2;
        int fd = open(argv[1], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) return 1;
        const int64_t size = st.st_size;
        const uint8_t* d = static_cast<const uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
        if (d == MAP_FAILED) return 1;
        const int64_t n = rd<uint32_t>(d + 564);
        const int64_t arr = static_cast<int64_t>(rd<uint64_t>(d + 584));
        if (arr < 0 || arr + 5 * n > size) return 1;
        std::vector<int64_t> offsets(n);
        for (int64_t i = 0; i < n; ++i)
            offsets[i] = static_cast<int64_t>(rd<uint32_t>(d + arr + 5 * i)) | (int64_t(d[arr + 5 * i + 4] & 1) << 32);
        const int64_t last = size - 52;
        auto pass = [&]() {
            uint64_t acc = 0;
            for (int64_t i = 0; i < n; ++i) {
                const int64_t off = offsets[i];
                if (off < 0 || off > last) continue;
                const uint8_t* e = d + off;
                acc += rd<uint32_t>(e) ^ rd<uint32_t>(e + 4) ^ rd<uint32_t>(e + 8) ^ rd<uint16_t>(e + 12) ^
                       rd<uint32_t>(e + 36) ^ rd<uint16_t>(e + 40) ^ rd<uint32_t>(e + 44);
            }
            return acc;
        };
        uint64_t sink = pass();
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
            auto t0 = std::chrono::steady_clock::now();
            sink += pass();
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%.6f %llu\n", s, static_cast<unsigned long long>(sink & 1));
            std::fflush(stdout);
        }
        return 0;
    }
    """
)


def build_floor(workdir: Path) -> Path:
    src = workdir / "floor.cpp"
    exe = workdir / "floor"
    src.write_text(FLOOR_SOURCE)
    subprocess.run(["g++", "-O2", "-std=c++17", "-o", str(exe), str(src)], check=True)
    return exe


class Floor:
    """The floor program, kept running: one timed pass per call."""

    def __init__(self, exe: Path, log: Path):
        self.proc = subprocess.Popen([str(exe), str(log)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self) -> float:
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline().split()[0])

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


def timed(reader, tree, threads: int) -> float:
    """Seconds of one call; freeing the returned list is not counted."""
    t0 = time.perf_counter()
    result = reader.filter_events(tree, 0, num_threads=threads)
    elapsed = time.perf_counter() - t0
    del result
    return elapsed


def report(title: str, reader, filters, n: int, repeat: int, floor: Floor | None) -> None:
    """Best of `repeat` rounds; a round times the floor (when given), one
    thread and two threads back to back, so that the machine's other load
    falls on all three alike."""
    print(f"\n{title}")
    head = f"{'filter':36} {'matches':>9} {'1 thread':>9} {'Mev/s':>6} {'2 threads':>9} {'Mev/s':>6} {'2t gain':>7}"
    if floor:
        head += f" {'floor':>7} {'1t/floor':>8}"
    print(head)
    for name, tree in filters:
        count = len(reader.filter_events(tree, 0, num_threads=1))  # warm-up
        reader.filter_events(tree, 0, num_threads=2)
        best = [float("inf")] * 3
        for _ in range(repeat):
            times = [floor.run() if floor else 0.0, timed(reader, tree, 1), timed(reader, tree, 2)]
            best = [min(b, t) for b, t in zip(best, times)]
        fl, t1, t2 = best
        line = (f"{name:36} {count:9d} {t1:8.3f}s {n / t1 / 1e6:6.1f} {t2:8.3f}s {n / t2 / 1e6:6.1f} "
                f"{t1 / t2:6.2f}x")
        if floor:
            line += f" {fl:6.3f}s {t1 / fl:7.2f}x"
        print(line, flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--mix-events", type=int, default=1_000_000, help="0 skips the path/detail part")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", type=Path, default=None, help="where to write the logs (default: a temporary dir)")
    ap.add_argument("--keep", action="store_true", help="keep the logs and reuse them on the next run")
    args = ap.parse_args()

    workdir = args.dir or Path(tempfile.mkdtemp(prefix="bench_filter_"))
    workdir.mkdir(parents=True, exist_ok=True)
    try:
        big = workdir / f"mix_{args.events}.pml"
        if not big.exists():
            t0 = time.perf_counter()
            write_mix_log(big, args.events)
            print(f"wrote {big} ({big.stat().st_size / 2**20:.0f} MiB) in {time.perf_counter() - t0:.1f}s")
        floor = Floor(build_floor(workdir), big)
        n = args.events
        print(f"machine: {os.cpu_count()} hardware threads, load average {os.getloadavg()[0]:.2f}; events: {n:,}")
        print("floor: a C++ loop reading each event's 52-byte header through the offsets array (1 thread)")

        reader = _tavik_core.VeskoReaderCore(str(big))
        report(
            "Header and name filters", reader,
            [
                ("pid == 1 (header only, no match)", ["pid", "==", 1]),
                ("pid == 612 (header only)", ["pid", "==", 612]),
                ("operation is RegOpenKey (by number)", ["operation", "is", "RegOpenKey"]),
                ("operation ^RegOpenKey$ (regex)", ["operation", "regex", "^RegOpenKey$"]),
                ("process_name is svchost.exe (relation)", ["process_name", "is", "svchost.exe"]),
                ("process_name svc.*\\.exe (regex)", ["process_name", "regex", r"svc.*\.exe"]),
                ("operation Query.*File (regex)", ["operation", "regex", r"Query.*File"]),
            ],
            n, args.repeat, floor,
        )
        floor.close()
        reader.close()

        if args.mix_events > 0:
            mix = workdir / f"mix_{args.mix_events}.pml"
            if not mix.exists():
                write_mix_log(mix, args.mix_events)
            reader = _tavik_core.VeskoReaderCore(str(mix))
            report(
                f"Resolved-field filters ({args.mix_events:,} events)", reader,
                [
                    ("path \\\\System32\\\\.*\\.dll$", ["path", "regex", r"\\System32\\.*\.dll$"]),
                    ("path ends with .dll (relation)", ["path", "ends with", ".dll"]),
                    ("path contains \\system32\\ (relation)", ["path", "contains", "\\system32\\"]),
                    ("path regex \\\\system32\\\\ (pattern)", ["path", "regex", r"\\system32\\"]),
                    ("detail \"Desired Access\": \"[^\"]*Read",
                     ["detail", "regex", r'"Desired Access": "[^"]*Read']),
                    # the display text, as the command line's, the viewer's and the hunt's detail rules read it
                    ("path contains system32 (relation)", ["path", "contains", "system32"]),
                    ("detail_text contains Desired Access: Read (relation)",
                     ["detail_text", "contains", "Desired Access: Read"]),
                    ("path regex system32 (plain text pattern)", ["path", "regex", "system32"]),
                    ("detail_text regex Desired Access: Read (plain text pattern)",
                     ["detail_text", "regex", "Desired Access: Read"]),
                    ("detail_text Length: \\d+,\\d{3} (regex)", ["detail_text", "regex", r"Length: \d+,\d{3}"]),
                    # needles inside one key or value, decided member by member
                    ("detail_text contains Read (relation)", ["detail_text", "contains", "Read"]),
                    ("detail_text contains Normal (relation)", ["detail_text", "contains", "Normal"]),
                    ("detail_text contains 4,096 (relation)", ["detail_text", "contains", "4,096"]),
                ],
                args.mix_events, args.repeat, None,
            )
            reader.close()
        print(f"\nload average at the end: {os.getloadavg()[0]:.2f}")
    finally:
        if not args.keep and args.dir is None:
            shutil.rmtree(workdir, ignore_errors=True)
        elif not args.keep:
            for f in workdir.glob("mix_*.pml"):
                f.unlink()


if __name__ == "__main__":
    main()
