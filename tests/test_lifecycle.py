"""Reader lifetime: what a closed reader answers, and that closing or freeing
it releases the file."""

import contextlib
import gc
import os
import threading

import pytest

import _tavik_core
import tavik
from child import run_child, run_clean
from tavik.testing import Module, PmlWriter
from tavik.testing.filter_logs import write_mix_log

Reader = _tavik_core.VeskoReaderCore


def sample_log() -> PmlWriter:
    w = PmlWriter()
    w.add_process(process_index=0, pid=4, process_name="System", modules=[Module(path="ntoskrnl.exe")])
    w.add_event(process_index=0, tid=8)
    w.add_event(process_index=0, tid=9)
    return w


def holds(path) -> bool:
    """True while this process has the file open or mapped."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                return True
        except OSError:
            pass
    with open("/proc/self/maps") as f:
        return any(line.rstrip("\n").endswith(" " + str(path)) for line in f)


def test_open_reader_answers(make_log):
    r = Reader(str(make_log(sample_log())))
    assert not r.closed
    assert r.event_count == 2
    assert len(r.system_details()) == 6
    assert [p["process_name"] for p in r.processes(0)] == ["System"]
    assert [m["path"] for m in r.process_modules(0)] == ["ntoskrnl.exe"]


def test_closed_reader_answers_as_an_empty_log(make_log):
    r = Reader(str(make_log(sample_log())))
    r.close()
    r.close()  # idempotent
    assert r.closed
    assert r.event_count == 0
    assert r.system_details() == {}
    assert r.processes(0) == []
    assert r.processes(tz_offset_seconds=3600) == []
    with pytest.raises(IndexError, match=r"^process_index 0 not found$"):
        r.process_modules(0)
    assert r.read_events_batch([0, 1], ["tid"], 0) == []
    # Field names are not looked at once closed...
    assert r.read_events_batch([5], ["no such field"], 0) == []
    r.close()
    assert r.event_count == 0


@pytest.mark.parametrize(
    "indices, fields, error",
    [([0.0], ["tid"], RuntimeError), ([0], [7], RuntimeError), ((0,), ["tid"], TypeError),
     ([0], ("tid",), TypeError)],
)
def test_closed_reader_still_converts_its_arguments(make_log, indices, fields, error):
    # ...but the arguments are still converted, and refused, first.
    r = Reader(str(make_log(sample_log())))
    r.close()
    with pytest.raises(error):
        r.read_events_batch(indices, fields, 0)


class ClosedByAnotherThread(Reader):
    """A reader that another thread closes as soon as call number `after` of `method` has returned."""

    def __init__(self, path, method, after):
        super().__init__(str(path))
        self.method, self.after, self.calls = method, after, 0

    def _returned(self, method, result):
        if method == self.method:
            self.calls += 1
            if self.calls == self.after:
                closer = threading.Thread(target=self.close)
                closer.start()
                closer.join()
        return result

    def filter_events(self, *args, **kwargs):
        return self._returned("filter_events", super().filter_events(*args, **kwargs))

    def read_events_batch(self, *args, **kwargs):
        return self._returned("read_events_batch", super().read_events_batch(*args, **kwargs))


WINDOW, BATCH = 1024, 64
PID_612 = ["pid", "==", 612]  # one event in seven of the mix log


def streamed(function, reader, tree, close_between_batches=False, got=None):
    """The event indices (count_events: the count) the package function gives, appended to `got` as they come."""
    got = [] if got is None else got
    if function == "count_events":
        got.append(tavik.count_events(reader, tree, window=WINDOW))
    elif function == "iter_events":
        for event in tavik.iter_events(reader, ["tid"], tree, window=WINDOW, batch_size=BATCH):
            got.append(event["event_index"])
            if close_between_batches and len(got) == BATCH:
                reader.close()
    else:
        for batch in tavik.iter_event_batches(reader, ["tid"], tree, window=WINDOW, batch_size=BATCH):
            got.extend(e["event_index"] for e in batch)
            if close_between_batches:
                reader.close()
    return got


@pytest.fixture(scope="module")
def mix_log(tmp_path_factory):
    return write_mix_log(tmp_path_factory.mktemp("mix") / "mix.pml", 5000)


@pytest.mark.parametrize(
    "function, tree, closing",
    [
        pytest.param("count_events", PID_612, ("filter_events", 2), id="count-thread-after-window-2"),
        pytest.param("count_events", None, "before", id="count-all-closed-before"),
        pytest.param("iter_events", PID_612, ("filter_events", 2), id="events-thread-after-window-2"),
        pytest.param("iter_events", None, ("read_events_batch", 3), id="events-thread-after-batch-3"),
        pytest.param("iter_events", PID_612, "between batches", id="events-between-batches"),
        pytest.param("iter_event_batches", PID_612, ("read_events_batch", 1), id="batches-thread-after-batch-1"),
        pytest.param("iter_event_batches", None, ("read_events_batch", 5), id="batches-thread-after-batch-5"),
        pytest.param("iter_event_batches", None, "between batches", id="batches-between-batches"),
        pytest.param("iter_event_batches", PID_612, "before", id="batches-closed-before"),
    ],
)
def test_a_reader_closed_while_a_stream_runs_is_an_error(mix_log, function, tree, closing):
    expected = streamed(function if function == "count_events" else "iter_events", tavik.open_log(mix_log), tree)
    if isinstance(closing, tuple):
        reader = ClosedByAnotherThread(mix_log, *closing)
    else:
        reader = tavik.open_log(mix_log)
        if closing == "before":
            reader.close()
    got: list[int] = []
    with pytest.raises(_tavik_core.ReaderClosedError, match="^reader is closed$"):
        streamed(function, reader, tree, closing == "between batches", got)
    # What came before the close is the start of the answer, never a short answer passed off as whole.
    assert got == expected[: len(got)] and len(got) < len(expected)


def test_close_releases_the_file(make_log):
    path = make_log(sample_log())
    r = Reader(str(path))
    assert holds(path)
    r.close()
    assert not holds(path)


@pytest.mark.parametrize("fails", [False, True])
def test_open_log_in_a_with_block_closes_the_log(make_log, fails):
    path = make_log(sample_log())
    with pytest.raises(KeyError) if fails else contextlib.nullcontext():
        with tavik.open_log(path) as log:
            assert isinstance(log, Reader) and log.event_count == 2 and holds(path)
            if fails:
                raise KeyError("x")
    assert not holds(path) and log.event_count == 0


def test_freeing_the_reader_releases_the_file(make_log):
    path = make_log(sample_log())
    r = Reader(str(path))
    del r
    gc.collect()
    assert not holds(path)


def test_reader_keeps_working_after_the_file_is_removed(make_log):
    path = make_log(sample_log())
    r = Reader(str(path))
    os.unlink(path)
    assert [e["tid"] for e in r.read_events_batch([1, 0], ["tid"], 0)] == [9, 8]
    r.close()


def test_event_count_is_a_property(make_log):
    r = Reader(str(make_log(sample_log())))
    assert r.event_count == 2
    with pytest.raises(TypeError):
        r.event_count()
    with pytest.raises(AttributeError):
        r.event_count = 5


def test_module_interface():
    assert _tavik_core.__doc__ == (
        "VeskoReader Python binding (pybind11)\n"
        "Provides PML file reading, filtering, and formatted event output.\n"
    )
    for name in ("close", "system_details", "processes", "process_modules", "read_events_batch", "filter_events"):
        assert callable(getattr(Reader, name))


def test_keyword_arguments(make_log):
    r = Reader(file_path=str(make_log(sample_log())))
    assert r.processes(tz_offset_seconds=0)[0]["pid"] == 4
    assert r.process_modules(process_index=0)[0]["path"] == "ntoskrnl.exe"
    [ev] = r.read_events_batch(indices=[1], select_fields=["tid"], tz_offset_seconds=0)
    assert ev == {"event_index": 1, "tid": 9}


@pytest.mark.parametrize("tz", [1.5, "0", None, 1 << 31, -(1 << 31) - 1])
def test_offset_must_be_a_32_bit_int(make_log, tz):
    r = Reader(str(make_log(sample_log())))
    with pytest.raises(TypeError):
        r.processes(tz)
    with pytest.raises(TypeError):
        r.read_events_batch([0], ["timestamp"], tz)


# -- close() racing a listing, objects without __init__ (in child processes) -------

def crowded_log() -> PmlWriter:
    """One process with 5,000 modules among 3,000 processes: listings long enough
    that the collector runs while they are built."""
    w = PmlWriter()
    mods = [Module(path=f"C:\\Windows\\System32\\m{i:05}.dll", version="1.0", company="c", description="d")
            for i in range(5000)]
    w.add_process(process_index=1, pid=5, process_name="big.exe", modules=mods)
    for i in range(2, 3001):
        w.add_process(process_index=i, pid=i, process_name=f"p{i}.exe")
    w.add_event(process_index=1)
    return w


CLOSE_DURING_LISTING = """
    import sys, threading, time, _tavik_core
    path, method = sys.argv[1], sys.argv[2]

    class Slow:
        # Unreachable until the collector runs; its finalizer runs Python
        # code, during which the interpreter lock may pass to the closer.
        def __init__(self):
            self.me = self
        def __del__(self):
            t = time.monotonic()
            while time.monotonic() - t < 0.0002:
                pass

    complete = 0
    for _ in range(12):
        r = _tavik_core.VeskoReaderCore(path)
        closer = threading.Thread(target=lambda: (time.sleep(0.001), r.close()))
        junk = [Slow() for _ in range(300)]
        del junk
        sys.setswitchinterval(1e-6)
        closer.start()
        try:
            if method == "process_modules":
                out = r.process_modules(1)
                assert [m["path"] for m in out] == [f"C:\\\\Windows\\\\System32\\\\m{i:05}.dll" for i in range(5000)]
            else:
                out = r.processes(0)
                assert out == [] or [p["process_name"] for p in out] == ["big.exe"] + [f"p{i}.exe" for i in range(2, 3001)]
            complete += bool(out)
        except IndexError:  # closed before the call began
            pass
        finally:
            sys.setswitchinterval(0.005)
            closer.join()
    print(complete)
"""


@pytest.mark.parametrize("method", ["process_modules", "processes"])
def test_close_during_a_listing_leaves_the_listing_whole(make_log, method):
    # The listing keeps the tables it started with; with freed memory handed
    # back to the system at once, a listing that read freed tables would crash.
    path = make_log(crowded_log())
    out = run_clean(CLOSE_DURING_LISTING, path, method, MALLOC_MMAP_THRESHOLD_="131072")
    assert int(out) >= 0


UNOPENED = """
    import _tavik_core
    R = _tavik_core.VeskoReaderCore
    r = R.__new__(R)
    print(repr({call}))
"""


@pytest.mark.parametrize(
    "call, answer",
    [
        ("r.event_count", "0"),
        ("r.closed", "True"),
        ("r.system_details()", "{}"),
        ("r.processes(0)", "[]"),
        ("r.filter_events(['pid', '==', 4], 0)", "[]"),
        ("r.filter_events(None, 0, 2)", "[]"),
        ("r.read_events_batch([0], ['pid', 'detail'], 0)", "[]"),
        ("r.close()", "None"),
        ("(r.close(), r.close(), r.event_count)", "(None, None, 0)"),
        ("(lambda S: S.__new__(S).processes(0))(type('Sub', (R,), {}))", "[]"),
    ],
)
def test_object_made_without_init_answers_as_closed(call, answer):
    assert run_clean(UNOPENED.format(call=call)).strip() == answer


@pytest.mark.parametrize(
    "call, error",
    [
        ("r.process_modules(0)", "IndexError: process_index 0 not found"),
        ("r.filter_events(5, 0)", "_tavik_core.FilterError: Filter element must be a dict, list, or tuple"),
        ("R.close(5)", "TypeError: expected a VeskoReaderCore object"),
    ],
)
def test_object_made_without_init_raises_as_closed(call, error):
    proc = run_child(UNOPENED.format(call=call))
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.strip().splitlines()[-1] == error

