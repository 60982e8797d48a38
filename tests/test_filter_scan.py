"""filter_events: AND/OR/NOT evaluation, the time window and event-index
bounds, unreadable events, thread counts, and calls that overlap a scan
(close, a second filter call) or cannot start their threads."""

import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _tavik_core
from tavik.testing import PmlWriter
from tavik.testing.filter_logs import MIX_PROCESSES, write_mix_log

# -- boolean structure, against a Python evaluation of the projections ----------------

PIDS = {1: 4, 2: 100, 3: 200}


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    w = PmlWriter()
    for index, pid in PIDS.items():
        w.add_process(process_index=index, pid=pid)
    for i in range(24):
        w.add_event(process_index=1 + i % 3, tid=i % 5, event_class=2 + i % 2, operation=0)
    path = tmp_path_factory.mktemp("small") / "small.pml"
    path.write_bytes(w.build().data)
    r = _tavik_core.VeskoReaderCore(str(path))
    events = r.read_events_batch(list(range(r.event_count)), ["pid", "tid", "event_class", "process_index"], 0)
    return r, events


OPS = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b}
CLASSES = {"Registry": 2, "File System": 3}


def holds(tree, ev):
    if isinstance(tree, dict):
        (key, value), = tree.items()
        if key == "AND":
            return all(holds(c, ev) for c in value)
        if key == "OR":
            return any(holds(c, ev) for c in value)
        return not holds(value, ev)
    field, op, value = tree
    actual = CLASSES[ev[field]] if field == "event_class" else ev[field]
    return OPS[op](actual, value)


@pytest.mark.parametrize(
    "tree",
    [
        {"AND": [["pid", "==", 4], ["tid", "<=", 2]]},
        {"OR": [["pid", "==", 4], ["tid", "==", 3], ["event_class", "==", 3]]},
        {"NOT": {"OR": [["pid", "==", 100], ["tid", ">=", 3]]}},
        {"NOT": {"NOT": ["tid", "!=", 1]}},
        {"AND": [{"OR": [["pid", "==", 4], ["pid", "==", 200]]}, {"NOT": ["event_class", "==", 2]}]},
        {"OR": [{"AND": [["pid", "==", 4], ["tid", "==", 0]]}, {"AND": [["pid", "==", 100], ["tid", "==", 1]]}]},
        {"AND": [["pid", ">=", 100], {"NOT": {"AND": [["tid", ">=", 1], ["tid", "<=", 3]]}}]},
        # The process index is read from the event header, not from the process table.
        {"OR": [["process_index", "==", 2], {"AND": [["process_index", ">=", 3], ["tid", "<=", 1]]}]},
    ],
)
def test_boolean_structure(small, tree):
    r, events = small
    assert r.filter_events(tree, 0) == [e["event_index"] for e in events if holds(tree, e)]


# -- time window ------------------------------------------------------------------------

T0 = 133497882000000000  # 2024-01-15T10:30:00 UTC
HALF = 5_000_000


@pytest.fixture(scope="module")
def timed(tmp_path_factory):
    """Ten events half a second apart from T0; pid 4 on the even ones."""
    w = PmlWriter()
    w.add_process(process_index=1, pid=4)
    w.add_process(process_index=2, pid=8)
    for k in range(10):
        w.add_event(process_index=1 + k % 2, tid=k, timestamp=T0 + k * HALF)
    path = tmp_path_factory.mktemp("timed") / "timed.pml"
    path.write_bytes(w.build().data)
    return _tavik_core.VeskoReaderCore(str(path))


@pytest.mark.parametrize(
    "op, text, tz, expected",
    [
        (">=", "2024-01-15T10:30:01", 0, range(2, 10)),
        (">=", "2024-01-15T10:30:01.5", 0, range(3, 10)),
        (">=", "2024-01-15T10:30:01.0000001", 0, range(3, 10)),
        ("<=", "2024-01-15T10:30:01.4999999", 0, range(0, 3)),
        ("==", "2024-01-15T10:30:02", 0, [4]),
        ("==", "2024-01-15T10:30:02.0000001", 0, []),  # no event exactly at T
        ("!=", "2024-01-15T10:30:02", 0, [0, 1, 2, 3, 5, 6, 7, 8, 9]),
        (">=", "2024-01-15T11:30:01", 3600, range(2, 10)),
        (">=", "2024-01-15T09:30:01", -3600, range(2, 10)),
        (">=", "2024-01-15T10:30:01.5+02:00", 0, range(3, 10)),  # a zone suffix is not applied
        (">=", "2024-01-15T10:30:01Z", 0, range(2, 10)),
        (">=", "2024-01-15 10:30:01.5", 0, range(3, 10)),
        (">=", " 2024/01/15 10:30:01", 0, range(2, 10)),
        (">=", "2023-13-15T10:30:01", 0, range(2, 10)),  # month 13 rolls into the next year
        (">=", "2024-01-15T10:29:61", 0, range(2, 10)),
        ("<=", "2024-01-15T10:29:59.9999999", 0, []),
        (">=", "2024-01-15T10:30:05", 0, []),
    ],
)
def test_timestamp_bounds(timed, op, text, tz, expected):
    assert timed.filter_events(["Date and Time", op, text], tz) == list(expected)


@pytest.mark.parametrize("text", ["2024-01-15", "garbage", "", "1600-12-31T23:59:59", "10:30:00"])
def test_timestamp_refusals(timed, text):
    with pytest.raises(ValueError) as e:
        timed.filter_events(["timestamp", ">=", text], 0)
    assert str(e.value) == f"Invalid timestamp: '{text}'"


@pytest.mark.parametrize("tz", [0, 3600, -19800])
def test_printed_timestamps_convert_back_exactly(make_log, tz):
    w = PmlWriter()
    w.add_process(process_index=1)
    stamps = [T0 + k * 1_234_567 + 21 for k in range(40)]  # many 7-digit fractions
    for ts in stamps:
        w.add_event(timestamp=ts)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    texts = [e["timestamp"] for e in r.read_events_batch(list(range(len(stamps))), ["timestamp"], tz)]
    for k, text in enumerate(texts):
        assert r.filter_events(["timestamp", "==", text], tz) == [k], text


def test_root_bounds_combine_with_other_conditions(timed):
    tree = {"AND": [["timestamp", ">=", "2024-01-15T10:30:01"], ["pid", "==", 4],
                    ["timestamp", "<=", "2024-01-15T10:30:03.5"]]}
    assert timed.filter_events(tree, 0) == [2, 4, 6]
    nested = {"AND": [["pid", "==", 4], {"AND": [["event_index", ">=", 3], ["timestamp", "<=", "2024-01-15T10:30:03"]]}]}
    assert timed.filter_events(nested, 0) == [4, 6]


def test_contradictory_bounds(timed):
    tree = {"AND": [["timestamp", ">=", "2024-01-15T10:30:03"], ["timestamp", "<=", "2024-01-15T10:30:01"]]}
    assert timed.filter_events(tree, 0) == []
    assert timed.filter_events({"AND": [["event_index", ">=", 5], ["event_index", "<=", 4]]}, 0) == []


@pytest.mark.parametrize(
    "tree, expected",
    [
        # Bounds below OR and NOT are ordinary conditions: they must not
        # narrow the scan.
        ({"OR": [["timestamp", ">=", "2024-01-15T10:30:03.5"], ["pid", "==", 4]]}, [0, 2, 4, 6, 7, 8, 9]),
        ({"NOT": ["timestamp", "<=", "2024-01-15T10:30:03.5"]}, [8, 9]),
        ({"NOT": ["event_index", ">=", 2]}, [0, 1]),
        ({"OR": [["event_index", "==", 1], ["event_index", "==", 8]]}, [1, 8]),
        ({"AND": [["tid", ">=", 0], {"OR": [["event_index", "<=", 1], ["pid", "==", 8]]}]}, [0, 1, 3, 5, 7, 9]),
        ({"NOT": {"AND": [["timestamp", ">=", "2024-01-15T10:30:01"], ["event_index", "<=", 7]]}}, [0, 1, 8, 9]),
    ],
)
def test_bounds_below_or_and_not(timed, tree, expected):
    assert timed.filter_events(tree, 0) == expected


@pytest.mark.parametrize(
    "op, value, expected",
    [
        ("==", 3, [3]),
        (">=", 7, [7, 8, 9]),
        ("<=", 2, [0, 1, 2]),
        ("!=", 0, list(range(1, 10))),
        (">=", 10, []),
        ("==", 10, []),
        ("<=", 1 << 40, list(range(10))),
        # Compared mathematically: no index is below 0.
        ("<=", -1, []),
        (">=", -1, list(range(10))),
    ],
)
def test_event_index_bounds(timed, op, value, expected):
    assert timed.filter_events(["event_index", op, value], 0) == expected
    never = ["tid", ">=", 100]
    assert timed.filter_events({"OR": [never, ["event_index", op, value]]}, 0) == expected


# -- unreadable events ------------------------------------------------------------------

def test_unreadable_events_are_never_reported(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    for k in range(6):
        w.add_event(tid=k, timestamp=T0 + k)
    img = w.build()
    img.set_event_offset(1, (1 << 33) - 1)  # far past the end of the file
    img.set_event_offset(3, len(img.data) - 51)  # the 52-byte header is cut off by the end
    r = _tavik_core.VeskoReaderCore(str(make_log(img)))
    everything = {"OR": [["tid", "<=", -1], {"NOT": ["tid", "<=", -1]}]}
    assert r.filter_events(everything, 0) == [0, 2, 4, 5]
    assert r.filter_events({"NOT": ["pid", "==", 12345]}, 0) == [0, 2, 4, 5]
    # Unreadable events inside the range do not mislead the time window.
    assert r.filter_events(["timestamp", ">=", "1601-01-01T00:00:01"], 0) == [0, 2, 4, 5]
    assert r.filter_events(["timestamp", "==", "2024-01-15T10:30:00.0000002"], 0) == [2]
    assert r.filter_events(["timestamp", "<=", "2024-01-15T10:30:00.0000004"], 0) == [0, 2, 4]
    assert r.filter_events(["timestamp", ">=", "2024-01-15T10:30:00.0000001"], 0) == [2, 4, 5]
    assert r.filter_events(None, 0) == list(range(6))  # no filter: every index, unread


def test_closed_reader_answers_empty(timed, make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event()
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    r.close()
    r.close()
    for tree in [None, ["pid", "==", 4], ["operation", "regex", "^CreateFile$"], ["detail", "regex", "x"]]:
        assert r.filter_events(tree, 0) == []


# -- threads ----------------------------------------------------------------------------

BIG_N = 1_650_000  # enough for 8 workers of 200,000 events


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    return write_mix_log(tmp_path_factory.mktemp("big") / "big.pml", BIG_N)


THREAD_TREES = [
    ["pid", "==", 612],
    ["operation", "regex", "^CreateFile$"],
    ["operation", "regex", "Query.*File"],
    {"AND": [["process_name", "regex", "svchost"], {"NOT": ["result", "regex", "^SUCCESS$"]}]},
    {"OR": [["timestamp", "<=", "2019-04-17T18:40:00.0001"], ["event_index", ">=", BIG_N - 3]]},
    ["path", "regex", r"\\temp\\"],
]


def test_same_results_with_any_thread_count(big_log):
    r = _tavik_core.VeskoReaderCore(str(big_log))
    assert r.event_count == BIG_N
    for tree in THREAD_TREES:
        one = r.filter_events(tree, 0, num_threads=1)
        assert one, tree
        for threads in (0, 2, 8, -3):
            assert r.filter_events(tree, 0, num_threads=threads) == one, (tree, threads)
    # Event i uses template i % 9 and process MIX_PROCESSES[i % 7].
    pid612 = [i for i in range(BIG_N) if MIX_PROCESSES[i % 7][1] == 612]
    assert r.filter_events(["pid", "==", 612], 0, num_threads=8) == pid612
    assert r.filter_events(["operation", "regex", "^CreateFile$"], 0, 8) == list(range(2, BIG_N, 9))


def test_close_during_a_long_scan(big_log):
    tree = ["detail", "regex", "Desired Access"]  # decodes every detail block
    # RegOpenKey and CreateFile events (templates 0 and 2 of 9) carry a desired access.
    expected = [i for i in range(BIG_N) if i % 9 in (0, 2)]
    closed_during_scan = 0
    # Several delays, so that at least one close() lands while the scan runs
    # however fast this machine is; a close() before the scan has taken the
    # reader gives the closed reader's empty answer instead.
    for delay in (0.0, 0.005, 0.02, 0.1):
        r = _tavik_core.VeskoReaderCore(str(big_log))
        out = {}

        def scan():
            try:
                out["result"] = r.filter_events(tree, 0, num_threads=2)
            except Exception as e:  # noqa: BLE001 - reported below
                out["error"] = e
            out["end"] = time.monotonic()

        t = threading.Thread(target=scan)
        t.start()
        time.sleep(delay)
        closed_at = time.monotonic()
        r.close()
        t.join()
        assert "error" not in out
        assert out["result"] in (expected, [])
        if out["result"] == expected and closed_at < out["end"]:
            closed_during_scan += 1
        assert r.filter_events(tree, 0) == []
        assert r.event_count == 0
    assert closed_during_scan > 0, "no close() landed during a scan"


def test_concurrent_first_calls(big_log):
    r = _tavik_core.VeskoReaderCore(str(big_log))
    trees = [["operation", "regex", "^RegOpenKey$"], ["result", "regex", "^NAME NOT FOUND$"]] * 2
    results = [None] * len(trees)

    def run(i):
        results[i] = r.filter_events(trees[i], 0, num_threads=1)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(trees))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == results[1] == results[2] == results[3] == list(range(0, BIG_N, 9))


def test_worker_thread_that_cannot_start_raises(big_log):
    # With the address space capped just above what the process uses, no
    # thread stack can be mapped: the call fails as a whole.
    code = textwrap.dedent(
        f"""
        import resource, _tavik_core
        r = _tavik_core.VeskoReaderCore({str(big_log)!r})
        tree = ["pid", "==", 612]
        r.filter_events(tree, 0, num_threads=1)
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 20), resource.RLIM_INFINITY))
        try:
            r.filter_events(tree, 0, num_threads=8)
        except RuntimeError as e:
            print("RuntimeError:", e)
        else:
            print("no error")
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("RuntimeError: Could not start a filter worker thread"), proc.stdout
