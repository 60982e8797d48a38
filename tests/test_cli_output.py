"""Where and how the `tavik` command writes: failed writes, files that appear
only when complete, interrupts, formats chosen by suffix, the streamed table,
and the process and module listings."""

from __future__ import annotations

import csv
import io
import json
import os
import re
import signal
import subprocess
import sys
import time
import unicodedata
from pathlib import Path

import pytest

from tavik.cli.output import PlainTable, cell_text, open_output
from tavik.cli.params import FIELD_NAMES, CliError
from tavik.testing import PmlWriter, write_bulk, write_log

from test_cli import _subprocess_env, jsonl, ok, run_tavik

_tavik_core = pytest.importorskip("_tavik_core")


def leftovers(folder: Path) -> list[str]:
    """Names in `folder` other than the demo log."""
    return sorted(p.name for p in folder.iterdir() if p.name != "demo.pml")


# -- write failures ------------------------------------------------------------------

WRITERS = [
    ["info"], ["info", "--format", "json"], ["processes"], ["processes", "--format", "csv"], ["tree"],
    ["modules", "--pid", "5012"], ["events"], ["events", "--format", "csv"], ["events", "--format", "jsonl"],
    ["events", "--format", "json"], ["events", "--format", "viewer-csv"], ["stats"], ["stats", "--format", "json"],
]

needs_dev_full = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this system")


@needs_dev_full
@pytest.mark.parametrize("args", WRITERS, ids=" ".join)
@pytest.mark.parametrize("to", ["-o", "stdout"])
def test_a_full_disk_is_one_error_line(demo_log, args, to):
    command = [sys.executable, "-m", "tavik", args[0], str(demo_log), *args[1:]]
    with open("/dev/full", "w") as full:
        if to == "-o":
            proc = subprocess.run(command + ["-o", "/dev/full"], capture_output=True, text=True, env=_subprocess_env())
        else:
            proc = subprocess.run(command, stdout=full, stderr=subprocess.PIPE, text=True, env=_subprocess_env())
    name = "/dev/full" if to == "-o" else "standard output"
    assert (proc.returncode, proc.stderr) == (1, f"tavik: error: Cannot write file: {name}: No space left on device\n")


@needs_dev_full
@pytest.mark.parametrize("args", [["--help"], ["--version"], ["events", "--help"]])
def test_help_to_a_full_disk_is_one_error_line(args):
    with open("/dev/full", "w") as full:
        proc = subprocess.run([sys.executable, "-m", "tavik", *args], stdout=full, stderr=subprocess.PIPE, text=True,
                              env=_subprocess_env())
    assert (proc.returncode, proc.stderr) == (1, "tavik: error: Cannot write file: standard output: "
                                                 "No space left on device\n")


def test_a_closed_standard_output_is_one_error_line(demo_log):
    proc = subprocess.run([sys.executable, "-m", "tavik", "info", str(demo_log)], stdout=None, stderr=subprocess.PIPE,
                          text=True, env=_subprocess_env(), preexec_fn=lambda: os.close(1))
    assert (proc.returncode, proc.stderr) == (1, "tavik: error: Cannot write file: standard output: "
                                                 "Bad file descriptor\n")


@pytest.mark.parametrize(
    "target, reason",
    [("missing/out.csv", "No such file or directory"), (".", "Is a directory"), ("demo.pml/x.csv", "Not a directory")],
)
def test_an_unusable_target_is_one_error_line(demo_log, target, reason):
    proc = run_tavik("events", demo_log, "--format", "csv", "-o", target, cwd=demo_log.parent)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"tavik: error: Cannot write file: {target}: {reason}\n"
    assert leftovers(demo_log.parent) == []


# -- complete files only ---------------------------------------------------------------


@pytest.mark.parametrize("error, raised", [(OSError(28, "No space left on device"), CliError),
                                           (KeyboardInterrupt(), KeyboardInterrupt),
                                           (ValueError("bad value"), ValueError)])
@pytest.mark.parametrize("existing", [None, "old content\n"])
def test_a_failed_write_leaves_the_target_as_it_was(tmp_path, error, raised, existing):
    target = tmp_path / "out.csv"
    if existing is not None:
        target.write_text(existing)
    with pytest.raises(raised) as info:
        with open_output(str(target)) as out:
            out.stream.write("partial row\n" * 1000)
            out.stream.flush()
            assert Path(out.path).parent == tmp_path and Path(out.path).read_text().startswith("partial row")
            raise error
    if raised is CliError:
        assert info.value.message == f"Cannot write file: {target}: No space left on device"
    assert sorted(os.listdir(tmp_path)) == ([] if existing is None else ["out.csv"])
    if existing is not None:
        assert target.read_text() == existing


@pytest.mark.parametrize("binary", [False, True])
def test_an_interrupt_while_the_stream_is_made_leaves_no_file(tmp_path, monkeypatch, binary):
    # The stream takes the descriptor over as it is made: an interrupt right after must not close it a second
    # time (an error about standard output) nor leave the temporary file behind.
    import tavik.files

    made = tavik.files._fdopen

    def interrupted(fd, binary):
        made(fd, binary)  # dropped at once, closing the descriptor
        raise KeyboardInterrupt

    monkeypatch.setattr(tavik.files, "_fdopen", interrupted)
    with pytest.raises(KeyboardInterrupt):
        with open_output(str(tmp_path / "out.csv"), binary=binary):
            pass
    assert os.listdir(tmp_path) == []


def test_a_complete_write_replaces_the_target_keeping_its_mode_and_links(tmp_path):
    real = tmp_path / "real.csv"
    real.write_text("old\n")
    real.chmod(0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    with open_output(str(link)) as out:
        out.stream.write("new\n")
        assert not real.read_text().startswith("new")  # nothing shows before the end
    assert link.is_symlink() and real.read_text() == "new\n"
    assert (real.stat().st_mode & 0o777) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "real.csv"]


def test_a_device_is_written_in_place(tmp_path):
    with open_output(os.devnull) as out:
        out.stream.write("x")
        assert out.path is None
    assert os.path.exists(os.devnull) and not Path(os.devnull).is_file()


@pytest.fixture(scope="module")
def big_log(tmp_path_factory) -> Path:
    """A log that takes the command a few seconds to write as a table."""
    w = PmlWriter()
    w.add_process(process_index=1, pid=100, process_name="bulk.exe")
    return write_bulk(tmp_path_factory.mktemp("big") / "big.pml", 400_000, writer=w, process_indices=[1])


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupt_leaves_no_file_and_one_line(big_log, tmp_path, signum, status):
    # A shell starts background jobs with SIGINT ignored, which the command
    # would inherit from this test; it gets the default disposition back.
    proc = subprocess.Popen([sys.executable, "-m", "tavik", "events", str(big_log), "--wrap", "-o", "out.txt"],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=_subprocess_env(), preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 60
    while not any(p.stat().st_size for p in tmp_path.iterdir()) and time.monotonic() < deadline:
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.02)
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (status, "", "tavik: interrupted\n")
    assert os.listdir(tmp_path) == []


# -- formats by suffix ------------------------------------------------------------------


def _rows(fmt: str, text: str) -> list[dict]:
    if fmt == "csv":
        return list(csv.DictReader(io.StringIO(text)))
    if fmt == "json":
        return json.loads(text)
    return jsonl(text)


@pytest.mark.parametrize("name, fmt", [("x.csv", "csv"), ("X.CSV", "csv"), ("x.jsonl", "jsonl"),
                                       ("x.ndjson", "jsonl"), ("x.json", "json")])
def test_the_suffix_chooses_the_format(demo_log, demo_reader, tmp_path, name, fmt):
    target = tmp_path / name
    assert ok("events", demo_log, "-f", "event_index,operation", "-o", target) == ""
    rows = _rows(fmt, target.read_text(encoding="utf-8"))
    assert [(int(r["event_index"]), r["operation"]) for r in rows] == [
        (e["event_index"], e["operation"]) for e in demo_reader.read_events_batch(list(range(31)), ["operation"], 0)
    ]
    for command in (["processes"], ["modules", "--name", "svchost.exe"]):
        ok(*command[:1], demo_log, *command[1:], "-o", target)
        assert _rows(fmt, target.read_text(encoding="utf-8"))[0]["process_index"] in (1, 3, "1", "3")


def test_format_option_wins_and_other_suffixes_get_the_table(demo_log, tmp_path):
    ok("events", demo_log, "--format", "jsonl", "-o", tmp_path / "x.csv")
    assert len(jsonl((tmp_path / "x.csv").read_text())) == 31
    ok("events", demo_log, "-o", tmp_path / "x.txt")
    assert (tmp_path / "x.txt").read_text().startswith("#")
    for command in ("info", "stats"):
        ok(command, demo_log, "-o", tmp_path / f"{command}.json")
        assert json.loads((tmp_path / f"{command}.json").read_text())
        ok(command, demo_log, "-o", tmp_path / f"{command}.txt")
        assert "31" in (tmp_path / f"{command}.txt").read_text()


@pytest.mark.parametrize("command", ["info", "stats", "tree"])
def test_a_suffix_the_command_cannot_write_is_refused(demo_log, tmp_path, command):
    proc = run_tavik(command, demo_log, "-o", tmp_path / "x.csv")
    assert proc.returncode == 2 and proc.stderr.startswith("tavik: error: This command cannot write csv")
    assert not (tmp_path / "x.csv").exists()


def test_events_json_is_one_array(demo_log, demo_reader):
    assert json.loads(ok("events", demo_log, "--format", "json")) == jsonl(ok("events", demo_log, "--format", "jsonl"))
    assert ok("events", demo_log, "--format", "json", "-w", "pid", "==", "999") == "[]\n"


# -- field and operator names -------------------------------------------------------------


@pytest.mark.parametrize("fields", ["", " ", ",", "pid,,tid"])
def test_an_empty_field_list_is_refused(demo_log, fields):
    proc = run_tavik("events", demo_log, "--fields", fields)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.startswith("tavik: error: Invalid field list")


@pytest.mark.parametrize(
    "args, listed",
    [
        (["-f", "pid,bogus"], "fields: " + ", ".join(FIELD_NAMES)),
        (["-w", "bogus", "==", "1"], "fields: event_index, event_class, operation,"),
        (["-w", "pid", "~", "1"], "valid: is, is not, less than, more than, <=, >=, begins with, ends with, "
                                  "contains, excludes, regex)"),
    ],
)
def test_unknown_names_come_with_the_valid_ones(demo_log, args, listed):
    proc = run_tavik("events", demo_log, *args)
    assert proc.stderr.count("\n") == 1 and f"({listed}" in proc.stderr
    if "bogus" in args and "-w" in args:  # a filter tests the process index, not the stack trace
        assert "process_index" in proc.stderr and "stacktrace" not in proc.stderr


def test_every_listed_field_is_known_to_the_module(demo_reader):
    assert list(demo_reader.read_events_batch([0], list(FIELD_NAMES), 0)[0]) == list(FIELD_NAMES)


# -- the event table -----------------------------------------------------------------------


def _cells(line: str) -> int:
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


@pytest.mark.parametrize("columns", ["60", "100", "160"])
def test_table_lines_fit_and_columns_line_up(demo_log, demo_reader, columns):
    lines = ok("events", demo_log, COLUMNS=columns).splitlines()
    assert all(_cells(line) <= int(columns) for line in lines)
    rule = next(i for i, line in enumerate(lines) if line.startswith("\u2500"))
    rows = lines[rule + 1:]
    assert len(rows) == 31  # one line per event
    stamps = [e["timestamp"][:19] for e in demo_reader.read_events_batch(list(range(31)), ["timestamp"], 0)]
    if int(columns) >= 100:
        offsets = {row.index(stamp) for row, stamp in zip(rows, stamps)}
        assert len(offsets) == 1  # the same column in every row
    assert any(row.endswith("\u2026") for row in rows)  # cut values are marked


def test_wrap_shows_long_values_whole(demo_log, demo_reader):
    out = ok("events", demo_log, "-f", "event_index,detail", "--wrap", COLUMNS="40")
    body = out.split("\u2500\n", 1)[1]
    rows = re.split(r"^(?=\d)", body, flags=re.M)[1:]
    # the table shows the detail as its display text
    details = [e["detail_text"] for e in demo_reader.read_events_batch(list(range(31)), ["detail_text"], 0)]
    for row, detail in zip(rows, details):
        pieces = [line[4:].strip() for line in row.splitlines()]  # "#" column and gap
        shown = " ".join(pieces)
        assert shown.replace(" ", "") == cell_text(detail).replace(" ", "")


def test_table_shows_hostile_and_wide_text_safely(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, pid=1, process_name="evil\x1b[2J\x07name.exe")
    w.add_process(process_index=2, pid=2, process_name="\u8868\u793a\u540d\u304c\u3068\u3066\u3082\u9577\u3044.exe")
    w.add_event(process_index=1)
    w.add_event(process_index=2)
    out = ok("events", make_log(w), "-f", "process_name,pid", COLUMNS="30")
    assert "\x1b" not in out and "\x07" not in out and "evil\ufffd[2J\ufffdname" in out
    rows = out.splitlines()[2:]
    assert all(_cells(line) <= 30 for line in rows)
    assert rows[1].index("\u2026") < rows[1].rindex("2")  # the wide name is cut before the PID column


@pytest.mark.parametrize("cells, lines", [
    (["abc", "12"], ["abc      12"]),
    (["abcdefgh", "1"], ["abcdef    1", "gh"]),
    (["a b c d e", ""], ["a b c", "d e"]),
])
def test_plain_table_folds_and_aligns(cells, lines):
    out = io.StringIO()
    PlainTable(out, [6, 2], right=(1,)).write_rows([cells])
    assert out.getvalue().splitlines() == lines


# -- processes and modules ---------------------------------------------------------------


def test_process_csv_shows_times_and_logon_ids_as_events_do(demo_log, demo_reader):
    listed = ok("processes", demo_log, "--format", "csv")
    rows = {int(r["process_index"]): r for r in csv.DictReader(io.StringIO(listed))}
    events = demo_reader.read_events_batch(list(range(31)), ["process_index", "authentication_id"], 0)
    for e in events:
        assert rows[e["process_index"]]["authentication_id"] == e["authentication_id"]
    assert rows[5]["end_time"] == "2024-03-14T09:26:54.0000000"  # notepad.exe ended
    assert [r["end_time"] for i, r in rows.items() if i != 5] == [""] * 5  # the others still run


def test_process_table_keeps_names_and_users_whole(demo_log):
    out = ok("processes", demo_log, COLUMNS="120")
    assert all(len(line) <= 120 for line in out.splitlines())
    for text in ("powershell.exe", "WORKSTATION-07\\alice", "NT AUTHORITY\\SYSTEM", "services.exe"):
        assert text in out


@pytest.mark.parametrize(
    "select, expected",
    [(["5"], [5]), (["--pid", "5012"], [5]), (["--name", "NOTEPAD.EXE"], [5]), (["--pid", "4"], [1])],
)
def test_modules_by_index_pid_or_name(demo_log, demo_reader, select, expected):
    rows = list(csv.DictReader(io.StringIO(ok("modules", demo_log, *select, "--format", "csv"))))
    assert sorted({int(r["process_index"]) for r in rows}) == expected
    modules = sorted(demo_reader.process_modules(expected[0]), key=lambda m: m["base_address"])
    assert [r["base_address"] for r in rows] == [f"0x{m['base_address']:x}" for m in modules]
    assert [r["path"] for r in rows] == [m["path"] for m in modules]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", r["timestamp"]) for r in rows)


def test_modules_list_every_process_of_a_name(make_log):
    from tavik.testing import Module

    w = PmlWriter()
    for index, pid in ((1, 10), (2, 20), (3, 30)):
        w.add_process(process_index=index, pid=pid, process_name="svchost.exe" if index < 3 else "other.exe",
                      modules=[Module(path=f"m{index}.dll", base_address=0x2000 * index, timestamp=0),
                               Module(path=f"n{index}.dll", base_address=0x1000, timestamp=1)])
    rows = list(csv.DictReader(io.StringIO(ok("modules", make_log(w), "--name", "svchost.exe", "--format", "csv"))))
    assert [(r["pid"], r["base_address"], r["timestamp"]) for r in rows] == [
        ("10", "0x1000", "1970-01-01T00:00:01"), ("10", "0x2000", ""),
        ("20", "0x1000", "1970-01-01T00:00:01"), ("20", "0x4000", ""),
    ]


@pytest.mark.parametrize(
    "args, status, message",
    [
        ([], 2, "Give one of PROCESS_INDEX, --pid or --name"),
        (["5", "--pid", "5012"], 2, "Give one of PROCESS_INDEX, --pid or --name"),
        (["--pid", "999"], 1, "No process with PID 999"),
        (["--name", "nope.exe"], 1, "No process named 'nope.exe'"),
    ],
)
def test_modules_selection_errors(demo_log, args, status, message):
    proc = run_tavik("modules", demo_log, *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, "", f"tavik: error: {message}\n")


# -- texts of a log on a terminal ---------------------------------------------------------

# Retitles a terminal's window, returns to the line's start and erases it, rings,
# deletes, and opens a control sequence with the one-character C1 introducer.
HOSTILE = "\x1b]0;owned\x07\r\x1b[2K\x08\x7f\x9b31m\x85\x0b\x0c\x01x"
CONTROLS = {chr(c) for c in [*range(0x20), *range(0x7F, 0xA0)]} - {"\n"}


@pytest.fixture(scope="module")
def hostile_log(tmp_path_factory):
    """A process, its module, a process creation and a file creation whose texts hold control characters."""
    from tavik.testing import EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_PROCESS, Module
    from tavik.testing import details_fs as dfs
    from tavik.testing import details_process as dp

    w = PmlWriter()
    w.add_process(process_index=1, pid=10, process_name=f"evil{HOSTILE}.exe", image_path=f"C:\\evil{HOSTILE}.exe",
                  command_line=f"evil{HOSTILE} --run", user=f"HOST\\{HOSTILE}",
                  modules=[Module(base_address=0x10000, size=0x1000, path=f"C:\\evil{HOSTILE}.dll")])
    w.add_process(process_index=2, pid=20, parent_pid=10, parent_process_index=1, process_name=f"child{HOSTILE}.exe")
    w.add_event(process_index=1, event_class=EVENT_CLASS_PROCESS, operation=dp.OP_PROCESS_CREATE,
                details=dp.process_create(20, f"C:\\child{HOSTILE}.exe", f"child{HOSTILE} /c"))
    w.add_event(process_index=1, event_class=EVENT_CLASS_FILE_SYSTEM, operation=dfs.OP_CREATE_FILE, stack=[0x10010],
                details=dfs.fs_detail(io=dfs.create_file_io(True, disposition=2), path=f"C:\\Temp\\{HOSTILE}.ps1",
                                      tail=dfs.create_file_tail(0x40000000)))
    folder = tmp_path_factory.mktemp("hostile")
    (folder / "rule.yml").write_text(
        "title: evil file\nlogsource: {product: windows, category: file_event}\n"
        "detection:\n  sel: {TargetFilename|endswith: '.ps1'}\n  condition: sel\n")
    return write_log(folder / "hostile.pml", w)


@pytest.mark.parametrize("args", [
    ["tree"], ["processes"], ["modules", "1"], ["events"], ["events", "-f", "path,command_line,user,detail"],
    ["stats"], ["event", "0"], ["event", "1"], ["stack", "1"], ["summary", "files"], ["summary", "processes"],
    ["hunt", "-r", "{rule}"], ["sql", "SELECT process_name, path, detail FROM events"],
], ids=" ".join)
def test_texts_of_the_log_reach_the_table_without_control_characters(hostile_log, args):
    args = [a.replace("{rule}", str(hostile_log.parent / "rule.yml")) for a in args]
    out = ok(args[0], hostile_log, *args[1:], COLUMNS="400")
    assert not CONTROLS & set(out)
    assert "\ufffd" in out  # the hostile texts are shown, their control characters replaced
