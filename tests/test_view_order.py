"""Index selections, sorting by a field, positions in an order and cancel tokens of the module."""

from __future__ import annotations

import threading
from array import array

import pytest

import _tavik_core
from tavik.testing import PmlWriter, write_log
from tavik.testing.details_registry import open_key
from tavik.testing.filter_logs import write_mix_log

REG = 2


@pytest.fixture(scope="module")
def mix(tmp_path_factory):
    path = write_mix_log(tmp_path_factory.mktemp("order") / "mix.pml", 2000)
    return _tavik_core.VeskoReaderCore(str(path))


def ascii_folded(text):
    return text.translate({c: c + 32 for c in range(ord("A"), ord("Z") + 1)})


def expected_order(reader, indices, field, descending):
    events = reader.read_events_batch(indices, [field], 0)
    if field == "detail":
        values = [", ".join(f"{k}: {v}" for k, v in e[field].items()) if isinstance(e[field], dict) else e[field]
                  for e in events]
    else:
        values = [e[field] for e in events]
    key = (lambda v: (ascii_folded(v), v)) if isinstance(values[0], str) else (lambda v: v)
    positions = list(range(len(indices)))
    # Stable: ties keep their order in both directions.
    positions.sort(key=lambda p: key(values[p]), reverse=False)
    if descending:
        groups: dict = {}
        for p in positions:
            groups.setdefault(key(values[p]), []).append(p)
        positions = [p for k in sorted(groups, reverse=True) for p in groups[k]]
    return [indices[p] for p in positions]


@pytest.mark.parametrize("descending", [False, True], ids=["ascending", "descending"])
@pytest.mark.parametrize(
    "field", ["path", "process_name", "operation", "result", "pid", "tid", "timestamp", "duration", "is_64_bit",
              "event_index", "process_index", "detail", "category"])
def test_sort_follows_the_projected_values(mix, field, descending):
    indices = mix.filter_events(["event_class", "!=", "Profiling"], 0)[::3]
    order = mix.sort_events(array("q", indices), field, 0, descending=descending)
    assert memoryview(order).tolist() == expected_order(mix, indices, field, descending)


def test_texts_sort_by_their_folded_form_then_by_bytes(tmp_path):
    w = PmlWriter()
    names = ["b.exe", "B.exe", "a.exe", "_x.exe", "\u00e9.exe", "A.exe", "b.exe"]
    for i, name in enumerate(names, start=1):
        w.add_process(process_index=i, process_name=name)
        w.add_event(process_index=i)
    reader = _tavik_core.VeskoReaderCore(str(write_log(tmp_path / "names.pml", w)))
    order = memoryview(reader.sort_events(list(range(7)), "process_name", 0)).tolist()
    # Folded, "_" (0x5F) comes before the letters.
    assert [names[i] for i in order] == ["_x.exe", "A.exe", "a.exe", "B.exe", "b.exe", "b.exe", "\u00e9.exe"]
    assert order[4:6] == [0, 6]  # equal names keep event order


def test_unreadable_events_and_indices_outside_come_last(tmp_path):
    w = PmlWriter()
    w.add_process(process_index=1, pid=7)
    for i in range(5):
        w.add_event(process_index=1, tid=10 - i)
    img = w.build()
    img.set_event_offset(2, len(img.data) - 10)
    reader = _tavik_core.VeskoReaderCore(str(write_log(tmp_path / "damaged.pml", img)))
    for descending in (False, True):
        order = memoryview(reader.sort_events([0, 1, 99, 2, 3, 4], "tid", 0, descending=descending)).tolist()
        assert order == ([4, 3, 1, 0, 99, 2] if not descending else [0, 1, 3, 4, 99, 2])


@pytest.mark.parametrize(
    "field, error",
    [("stacktrace", "cannot be sorted by 'stacktrace'"), ("colour", "Unknown field: 'colour'")])
def test_fields_without_an_order_are_refused(mix, field, error):
    with pytest.raises(_tavik_core.FieldError, match=error):
        mix.sort_events([0, 1], field, 0)
    with pytest.raises(_tavik_core.FieldError, match=error):
        mix.sort_events([], field, 0)


def test_sort_of_nothing_and_of_a_closed_reader(tmp_path):
    reader = _tavik_core.VeskoReaderCore(str(write_mix_log(tmp_path / "m.pml", 10)))
    assert len(reader.sort_events([], "path", 0)) == 0
    reader.close()
    with pytest.raises(_tavik_core.ReaderClosedError):
        reader.sort_events([0], "path", 0)


@pytest.mark.parametrize(
    "order, members, expected",
    [
        ([5, 3, 9, 1], [9, 1, 7], [2, 3]),
        ([5, 3, 9, 1], [], []),
        ([], [1], []),
        ([5, -1, 5, 0], [5, -1], [0, 2]),
        ([2, 2, 4], [2, 2], [0, 1]),
    ],
)
def test_positions_of_members(order, members, expected):
    assert memoryview(_tavik_core.positions_of(array("q", order), members)).tolist() == expected


def test_positions_take_only_64_bit_buffers():
    with pytest.raises(TypeError, match="64-bit"):
        _tavik_core.positions_of(array("i", [1, 2]), [1])


def test_selection_is_the_filter_as_an_index_buffer(mix):
    tree = {"AND": [["path", "regex", "a"], ["pid", "!=", 4]]}
    found, hits = mix.select_events(tree, 0, 2)
    view = memoryview(found)
    assert view.format == "q" and view.tolist() == mix.filter_events(tree, 0) and hits == []
    everything, _ = mix.select_events(None, 0)
    assert len(everything) == mix.event_count


def test_selection_lists_undecided_patterns_instead_of_warning(tmp_path):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="a" * 60 + "!")
    for text in ["a" * 60 + "!", "C:\\plain"]:
        w.add_event(process_index=1, event_class=REG, operation=0, details=open_key(text, 0x20019))
    reader = _tavik_core.VeskoReaderCore(str(write_log(tmp_path / "hostile.pml", w)))
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found, hits = reader.select_events({"OR": [["path", "regex", "(a+)+$"], ["process_name", "regex", "(b+)+$"]]},
                                           0)
    assert len(found) == 0 and hits == [("(a+)+$", 1, False)]


def test_a_cancelled_token_stops_calls_on_any_thread(mix):
    token = _tavik_core.CancelToken()
    assert not token.cancelled
    token.cancel()
    assert token.cancelled
    errors = []

    def calls():
        for call in (lambda: mix.select_events(["path", "regex", "a"], 0, cancel=token),
                     lambda: mix.sort_events(list(range(2000)), "path", 0, cancel=token)):
            try:
                call()
            except _tavik_core.CallCancelled as exc:
                errors.append(exc)

    calls()  # the main thread
    worker = threading.Thread(target=calls)
    worker.start()
    worker.join()
    assert len(errors) == 4 and all(isinstance(e, _tavik_core.TavikError) for e in errors)
    # Another token leaves the reader usable.
    assert len(mix.select_events(["path", "regex", "a"], 0, cancel=_tavik_core.CancelToken())[0]) > 0
