"""A log truncated by another process while it is open: every call that reads
events raises "Log file changed size since it was opened: ..." instead of the
process dying of SIGBUS, also when the truncation lands during the call. Calls
run in child processes, where a SIGBUS fails the test instead of ending the run."""

import os
import signal

import pytest

import _tavik_core
from child import run_child, run_clean, under_asan
from tavik.testing import PmlWriter
from tavik.testing.details_fs import fs_detail

EVENTS = 20000


@pytest.fixture(scope="module")
def long_log(tmp_path_factory):
    """20,000 events whose 50-character paths defeat '(a+)+$' by backtracking:
    a one-thread scan with it takes seconds, and reads every event's detail."""
    w = PmlWriter()
    w.add_process(process_index=1)
    for i in range(EVENTS):
        w.add_event(process_index=1, tid=i, details=fs_detail(path="a" * 48 + "!" + str(i % 10), ascii=True))
    path = tmp_path_factory.mktemp("long") / "long.pml"
    path.write_bytes(w.build().data)
    return path


def copy_of(src, tmp_path):
    dst = tmp_path / "copy.pml"
    dst.write_bytes(src.read_bytes())
    return dst


def changed(path) -> str:
    return f"RuntimeError: Log file changed size since it was opened: {path}"


TRUNCATED_BEFORE = """
    import os, sys, _tavik_core
    path, size, call = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    r = _tavik_core.VeskoReaderCore(path)
    os.truncate(path, size)
    for _ in range(2):  # and again: the reader stays in that state
        try:
            eval(call)
            print("no error")
        except RuntimeError as e:
            print("RuntimeError:", e)
    print(r.event_count, r.processes(0)[0]["pid"])
    r.close()
    print(r.read_events_batch([0], ["tid"], 0))
"""


@pytest.mark.parametrize(
    "call",
    [
        "r.read_events_batch([0], ['tid'], 0)",
        "r.read_events_batch([19999], ['path', 'detail'], 0)",
        "r.filter_events(['tid', '>=', 0], 0)",
        "r.filter_events(['path', 'regex', 'x'], 0, 2)",
        "r.filter_events(['timestamp', '>=', '2000-01-01T00:00:00'], 0)",
        "r.read_columns(['path', 'detail'], 0, start=19990)",
    ],
)
@pytest.mark.parametrize("fraction", [0, 0.5])
def test_call_after_truncation_raises(long_log, tmp_path, call, fraction):
    path = copy_of(long_log, tmp_path)
    size = int(os.path.getsize(path) * fraction)
    out = run_clean(TRUNCATED_BEFORE, path, size, call).splitlines()
    assert out == [changed(path), changed(path), f"{EVENTS} 100", "[]"]


def test_growth_changes_nothing(long_log, tmp_path):
    path = copy_of(long_log, tmp_path)
    r = _tavik_core.VeskoReaderCore(str(path))
    with open(path, "ab") as f:
        f.write(bytes(1 << 16))
    assert r.read_events_batch([EVENTS - 1], ["tid"], 0) == [{"event_index": EVENTS - 1, "tid": EVENTS - 1}]
    assert r.filter_events(["tid", "==", 7], 0) == [7]


TRUNCATED_DURING = """
    import subprocess, sys, time, _tavik_core
    path, call = sys.argv[1], sys.argv[2]
    r = _tavik_core.VeskoReaderCore(path)
    # Another process truncates the file while the call runs (a thread of
    # this one could not: a batch holds the interpreter lock throughout), and
    # writes down when it did.
    marker = path + ".cut"
    cutter = subprocess.Popen(["sh", "-c", 'sleep 0.3; truncate -s "$(( $(stat -c %s "$1") / 2 ))" "$1"; '
                               'date +%s.%N > "$2"', "sh", path, marker])
    # The call is repeated until one of them was running when the cut came (a
    # slow machine may end a call before it): that one must raise at its end.
    while True:
        try:
            eval(call)
        except RuntimeError as e:
            print("RuntimeError:", e)
            break
        ended = time.time()
        if cutter.poll() is not None:
            with open(marker) as f:
                cut = float(f.read())
            if cut < ended - 0.05:  # cut well before the call ended, which did not notice
                print("no error")
                break
            # Cut as the call ended: the next call starts after it, and must raise.
    cutter.wait()
    print(r.event_count)
"""


@pytest.mark.parametrize(
    "call",
    [
        "r.filter_events(['path', 'regex', '(a+)+$'], 0, 1)",
        "r.filter_events(['path', 'regex', '(a+)+$'], 0, 4)",
        "r.read_events_batch(list(range(20000)) * 40, ['path', 'detail', 'category'], 0)",
        "r.read_columns(['path', 'detail', 'category'], 0, indices=list(range(20000)) * 120, num_threads=2)",
    ],
)
def test_truncation_during_a_call_raises_at_its_end(long_log, tmp_path, call):
    path = copy_of(long_log, tmp_path)
    out = run_clean(TRUNCATED_DURING, path, call, timeout=300).splitlines()
    assert out == [changed(path), str(EVENTS)]


OTHER_SIGBUS = """
    import mmap, os, signal, sys, _tavik_core
    log, kind = sys.argv[1], sys.argv[2]
    r = _tavik_core.VeskoReaderCore(log)
    if kind == "kill":
        os.kill(os.getpid(), signal.SIGBUS)
    else:
        # A mapping of some other file, truncated under it: not ours to mend.
        other = log + ".other"
        with open(other, "wb") as f:
            f.write(bytes(1 << 16))
        with open(other, "rb") as f:
            m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        os.truncate(other, 0)
        m[40000]
    print("survived")
"""


@pytest.mark.parametrize("kind", ["kill", "foreign mapping"])
def test_other_sigbus_still_ends_the_process(long_log, tmp_path, kind):
    proc = run_child(OTHER_SIGBUS, copy_of(long_log, tmp_path), kind)
    assert "survived" not in proc.stdout
    # The default action; under the address sanitizer its own report and abort.
    assert proc.returncode in ((-signal.SIGBUS, -signal.SIGABRT) if under_asan() else (-signal.SIGBUS,)), proc.stderr
