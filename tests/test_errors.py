"""The module's exception classes: each failure kind raises its own class, a
TavikError that is still the builtin exception callers catch, with the same
message, and carries its facts (errno and filename, the event index)."""

from __future__ import annotations

import errno
import os
import pickle

import pytest

import tavik
from tavik.testing import PmlWriter

from test_cli import run_tavik

_tavik_core = pytest.importorskip("_tavik_core")
Reader = _tavik_core.VeskoReaderCore


def two_events() -> PmlWriter:
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event(process_index=1, tid=1)
    w.add_event(process_index=1, tid=2)
    return w


def damaged_second_event():
    img = two_events().build()
    img.set_event_offset(1, len(img) + 100)
    return img


def wrong_version():
    img = two_events().build()
    img.set_u32(4, 8)
    return img


def shrunk(make_log):
    path = make_log(two_events())
    reader = Reader(str(path))
    os.truncate(path, 0)  # the call checks the size before it reads anything
    return reader, path


# (id, call raising the error, class, builtin class, message, attributes). A
# call gets (make_log, tmp_path); in the message and the attributes, {log} is
# the path of the first log the call made and {tmp} the test's directory.
CASES = [
    ("missing-file", lambda make_log, tmp: Reader(f"{tmp}/nope.pml"), "OpenError", OSError,
     "Cannot open file: {tmp}/nope.pml",
     {"errno": errno.ENOENT, "strerror": os.strerror(errno.ENOENT), "filename": "{tmp}/nope.pml"}),
    ("empty-file", lambda make_log, tmp: Reader(str(make_log(b""))), "OpenError", RuntimeError,
     "File is empty: {log}", {"errno": None, "strerror": None, "filename": "{log}"}),
    # Before the module's own classes, this message could not be decoded and
    # the open failure surfaced as a UnicodeDecodeError.
    ("undecodable-path", lambda make_log, tmp: Reader(os.fsencode(tmp) + b"/n\xffpe.pml"), "OpenError",
     RuntimeError, "Cannot open file: {tmp}/n\udcffpe.pml", {"errno": errno.ENOENT, "filename": "{tmp}/n\udcffpe.pml"}),
    ("not-a-log", lambda make_log, tmp: Reader(str(make_log(b"x" * 2000))), "InvalidLogError", RuntimeError,
     "Not a PML log file (signature missing).", {}),
    ("version", lambda make_log, tmp: Reader(str(make_log(wrong_version()))), "InvalidLogError", RuntimeError,
     "PML version 8 is not supported (only v9).", {}),
    ("file-changed", lambda make_log, tmp: shrunk(make_log)[0].read_events_batch([0], ["tid"], 0),
     "FileChangedError", RuntimeError, "Log file changed size since it was opened: {log}", {"filename": "{log}"}),
    ("invalid-offset", lambda make_log, tmp: open_log(make_log, damaged_second_event()).read_events_batch(
        [0, 1], ["tid"], 0), "UnreadableEventError", RuntimeError, "event 1 has invalid offset", {"index": 1}),
    ("event-index", lambda make_log, tmp: open_log(make_log).read_events_batch([0, 5], ["tid"], 0),
     "EventIndexError", IndexError, "event index 5 out of range [0, 2)", {"index": 5}),
    ("unknown-field", lambda make_log, tmp: open_log(make_log).read_events_batch([0], ["nope"], 0),
     "FieldError", ValueError, "Unknown field: 'nope'", {}),
    ("unknown-column", lambda make_log, tmp: open_log(make_log).read_columns(["nope"], 0),
     "FieldError", ValueError, "Unknown field: 'nope'", {}),
    ("filter-field", lambda make_log, tmp: open_log(make_log).filter_events(["nope", "==", 1], 0),
     "FilterError", ValueError, "Unknown field: 'nope'", {}),
    ("filter-value", lambda make_log, tmp: open_log(make_log).check_filter(["pid", "==", "x"], 0),
     "FilterError", ValueError, "Invalid integer for 'pid': 'x'", {}),
    ("filter-operator", lambda make_log, tmp: open_log(make_log).filter_events(["pid", "regex", "4"], 0),
     "FilterError", ValueError, "Operator 'regex' not supported for 'pid'", {}),
    ("pattern", lambda make_log, tmp: open_log(make_log).filter_events(["path", "regex", "("], 0),
     "PatternError", RuntimeError, "Invalid regular expression '(': missing closing parenthesis at offset 1", {}),
    ("closed", lambda make_log, tmp: closed(open_log(make_log)).read_columns(["tid"], 0),
     "ReaderClosedError", RuntimeError, "reader is closed", {}),
]


def open_log(make_log, log=None):
    return Reader(str(make_log(log if log is not None else two_events())))


def closed(reader):
    reader.close()
    return reader


@pytest.mark.parametrize("call, name, builtin, message, attributes",
                         [pytest.param(*case[1:], id=case[0]) for case in CASES])
def test_each_failure_raises_its_class(make_log, tmp_path, call, name, builtin, message, attributes):
    made = []

    def make(log):
        made.append(make_log(log))
        return made[-1]

    with pytest.raises(_tavik_core.TavikError) as info:
        call(make, tmp_path)
    exc = info.value
    places = {"log": str(made[0]) if made else "", "tmp": str(tmp_path)}
    assert type(exc) is getattr(_tavik_core, name)
    assert isinstance(exc, builtin)
    assert str(exc) == message.format(**places)
    for key, value in attributes.items():
        assert getattr(exc, key) == (value.format(**places) if isinstance(value, str) else value), key


def test_open_failure_is_runtime_and_os_error_and_survives_a_copy(tmp_path):
    path = str(tmp_path / "nope.pml")
    with pytest.raises(RuntimeError) as info:
        Reader(path)
    exc = info.value
    assert isinstance(exc, OSError)
    copy = pickle.loads(pickle.dumps(exc))
    assert (type(copy), str(copy), copy.errno, copy.filename) == (type(exc), str(exc), errno.ENOENT, path)


def test_iteration_skips_unreadable_events_and_stops_at_a_changed_file(make_log):
    path = make_log(damaged_second_event())
    skipped = []
    with tavik.open_log(path) as log:
        events = list(tavik.iter_events(log, ["tid"], on_unreadable=skipped.append))
    assert events == [{"event_index": 0, "tid": 1}]
    assert [(s.index, s.message) for s in skipped] == [(1, "event 1 has invalid offset")]
    # A file that shrank is no unreadable event: the iteration fails.
    reader, path = shrunk(make_log)
    with pytest.raises(_tavik_core.FileChangedError):
        list(tavik.iter_events(reader, ["tid"], on_unreadable=skipped.append))
    assert len(skipped) == 1


@pytest.mark.parametrize(
    "log, args, message",
    [
        pytest.param(b"", ["info"], "File is empty: {path}", id="open"),
        pytest.param(b"x" * 2000, ["processes"], "Not a PML log file (signature missing).", id="invalid-log"),
        pytest.param(damaged_second_event, ["event", "{path}", "1"], "event 1 has invalid offset", id="unreadable"),
        pytest.param(two_events, ["event", "{path}", "7"], "event index 7 out of range [0, 2)", id="index"),
    ],
)
def test_cli_reports_a_module_error_in_one_line(make_log, log, args, message):
    path = make_log(log() if callable(log) else log)
    argv = [a.format(path=path) for a in args] if "{path}" in args else [*args, str(path)]
    proc = run_tavik(*argv)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"tavik: error: {message.format(path=path)}\n")
