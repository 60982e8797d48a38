"""Ctrl-C during a long filter scan or batch: the call ends with
KeyboardInterrupt soon after the signal, not when its work is done, and the
reader stays usable. Each case runs in a child process that another process
interrupts."""

import pytest

from child import run_clean
from tavik.testing import EventTemplate, write_bulk
from tavik.testing.details_fs import fs_detail

EVENTS = 100000
# Patterns that fail on the paths below only after backtracking up to the
# engine's limit: tens of microseconds per event each, so a one-thread scan
# with all of them takes many seconds.
HOSTILE = {"OR": [["path", "regex", p] for p in ("(a+)+$", "(a|aa)+$", "(a*)*$", "(a+)*$", "(aa|a)+$")]}


@pytest.fixture(scope="module")
def long_log(tmp_path_factory):
    template = EventTemplate(details=fs_detail(path="a" * 48 + "!", ascii=True))
    return write_bulk(tmp_path_factory.mktemp("long") / "long.pml", EVENTS, [template], tids=range(EVENTS))


INTERRUPTED = """
    import os, signal, subprocess, sys, time, _tavik_core
    path, call = sys.argv[1], sys.argv[2]
    HOSTILE = {hostile!r}
    r = _tavik_core.VeskoReaderCore(path)
    # Another process sends SIGINT 0.3 s into the call and prints when.
    sender = subprocess.Popen(
        [sys.executable, "-c", "import os, signal, sys, time; time.sleep(0.3); print(time.time(), flush=True); "
         "os.kill(int(sys.argv[1]), signal.SIGINT)", str(os.getpid())],
        stdout=subprocess.PIPE, text=True)
    run = eval("lambda: " + call)  # a KeyboardInterrupt out of eval() itself would set the exit status
    t0 = time.monotonic()
    try:
        run()
        print("completed")
    except KeyboardInterrupt:
        caught = time.time()
        sent = float(sender.stdout.read())
        print("interrupted", caught - sent, time.monotonic() - t0)
    sender.wait()
    # The reader answers as before.
    print(r.event_count, r.filter_events(["tid", "==", 5], 0), r.read_events_batch([7], ["tid"], 0))
"""


@pytest.mark.parametrize(
    "call",
    [
        "r.filter_events(HOSTILE, 0, 1)",
        "r.filter_events(HOSTILE, 0, 2)",
        "r.read_events_batch(list(range({events})) * 50, ['path', 'detail', 'operation'], 0)".format(events=EVENTS),
        "r.read_columns(['path', 'detail', 'operation'], 0, indices=list(range({events})) * 100, num_threads=2)"
        .format(events=EVENTS),
    ],
)
def test_interrupt_ends_a_long_call(long_log, call):
    out = run_clean(INTERRUPTED.format(hostile=HOSTILE), long_log, call, timeout=300).splitlines()
    word, delay, elapsed = out[0].split()
    assert word == "interrupted"
    # Uninterrupted, each call takes well over ten seconds.
    assert float(elapsed) < 5, out
    assert out[1] == f"{EVENTS} [5] [{{'event_index': 7, 'tid': 7}}]"
