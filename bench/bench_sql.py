"""Time and memory of `tavik sql` queries on a large synthetic log.

Writes a log of N events (default 1,000,000) with the mix of `bench_cli.py`,
then runs each query as a user would (`tavik sql LOG QUERY --format csv`,
output thrown away) and prints the wall and CPU time of the whole command
(start-up included) and its peak anonymous memory. Queries that name few
fields show what filling only the columns a query reads saves; `SELECT *`
and a detail scan show the cost of filling them all.

    PYTHONPATH=build/NAME:src python3 bench/bench_sql.py [--events N] [--keep]

The log goes to a temporary directory (never into the repository) and is
removed afterwards unless --keep is given.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import tavik  # noqa: E402
from bench_cli import base_writer, run, templates  # noqa: E402
from tavik.testing import write_bulk  # noqa: E402

QUERIES = [
    ("count(*)", "SELECT count(*) FROM events"),
    ("by operation", "SELECT operation, count(*) AS n FROM events GROUP BY 1 ORDER BY n DESC"),
    ("filter on an unselected field", "SELECT count(*) FROM events WHERE pid = 108"),
    ("path of one operation", "SELECT path, count(*) FROM events WHERE operation = 'ReadFile' GROUP BY 1"),
    ("detail text", "SELECT count(*) FROM events WHERE detail LIKE '%Length%'"),
    ("SELECT * LIMIT 5", "SELECT * FROM events LIMIT 5"),
    ("SELECT * of one process", "SELECT * FROM events WHERE process_name = 'chrome.exe'"),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=1_000_000, help="events in the log")
    parser.add_argument("--keep", action="store_true", help="keep the log")
    opts = parser.parse_args()

    # The command runs the same package and module as this script imported.
    import _tavik_core

    dirs = [str(Path(tavik.__file__).resolve().parents[1]), str(Path(_tavik_core.__file__).resolve().parent)]
    os.environ["PYTHONPATH"] = os.pathsep.join(dirs + [p for p in [os.environ.get("PYTHONPATH")] if p])
    tmp = Path(tempfile.mkdtemp(prefix="tavik-bench-sql-"))
    t0 = time.perf_counter()
    log = write_bulk(tmp / "bench.pml", opts.events, templates(), writer=base_writer(),
                     process_indices=[1, 2, 3, 4, 5, 3, 4], tids=[100, 200, 300])
    print(f"wrote {opts.events:,} events ({log.stat().st_size / 2**20:.0f} MiB) in {time.perf_counter() - t0:.1f} s")
    print(f"\n{'tavik sql LOG QUERY --format csv':<34}{'wall s':>8}{'CPU s':>7}{'anon RSS':>10}")
    for label, query in QUERIES:
        seconds, cpu, _, anon = run(["sql", str(log), query, "--format", "csv"])
        print(f"{label:<34}{seconds:>8.2f}{cpu:>7.2f}{anon:>6} MiB")
    if opts.keep:
        print(f"log kept in {tmp}")
    else:
        log.unlink()
        tmp.rmdir()


if __name__ == "__main__":
    main()
