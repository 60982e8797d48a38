"""The `tavik` command line, run as a user runs it (`python -m tavik` in a subprocess).

The expected values come from the module itself (`read_events_batch`,
`filter_events`, `processes`, ...): the command line must show what the
module reads, in the promised layouts.
"""

from __future__ import annotations

import csv
import io
import json
import os
import re
import shlex
import subprocess
import sys
from collections import Counter
from pathlib import Path
from typing import Any

import pytest

import tavik
from tavik.cli.output import DEFAULT_FIELDS, VIEWER_HEADER, column_widths, render_detail, time_of_day
from tavik.cli.params import LOCAL, TimeZone
from tavik.demo import build_demo_log
from tavik.testing import PmlWriter, write_bulk

_tavik_core = pytest.importorskip("_tavik_core")

COMMANDS = ["info", "processes", "tree", "modules", "events", "stats", "demo"]


def _subprocess_env(**extra: str) -> dict[str, str]:
    """The environment for `python -m tavik`: the same tavik and module as this test process."""
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    dirs = [str(Path(tavik.__file__).resolve().parents[1]), str(Path(_tavik_core.__file__).resolve().parent)]
    env["PYTHONPATH"] = os.pathsep.join(dirs + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env.update(extra)
    return env


def run_tavik(
    *args: object, input: str | None = None, cwd: Path | None = None, **env: str
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "tavik", *map(str, args)],
        capture_output=True,
        text=True,
        encoding="utf-8",
        input=input,
        env=_subprocess_env(**env),
        cwd=cwd,
        timeout=120,
    )


def ok_bytes(*args: object) -> bytes:
    """Stdout bytes (line ends untouched) of a command that must succeed."""
    proc = subprocess.run([sys.executable, "-m", "tavik", *map(str, args)], capture_output=True,
                          env=_subprocess_env(), timeout=120)
    assert (proc.returncode, proc.stderr) == (0, b"")
    return proc.stdout


def ok(*args: object, **kwargs: Any) -> str:
    """Stdout of a command that must succeed without writing to stderr."""
    proc = run_tavik(*args, **kwargs)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return proc.stdout


def jsonl(text: str) -> list[dict]:
    return [json.loads(line) for line in text.splitlines()]


def module_events(demo_reader, fields, tree=None, tz=0):
    indices = demo_reader.filter_events(tree, tz)
    return demo_reader.read_events_batch(indices, list(fields), tz) if indices else []


# -- info, processes, tree, modules --------------------------------------------


def test_info_reports_system_counts_times_and_classes(demo_log, demo_reader):
    info = json.loads(ok("info", demo_log, "--format", "json", "--tz", "+01:00"))
    assert info["system"] == demo_reader.system_details()
    assert (info["events"], info["processes"]) == (31, 6)
    first, last = (demo_reader.read_events_batch([i], ["timestamp"], 3600)[0]["timestamp"] for i in (0, 30))
    assert (info["first_event"], info["last_event"], info["time_zone"]) == (first, last, "UTC+01:00")
    assert info["events_per_class"] == {"Process": 11, "Registry": 6, "File System": 8, "Profiling": 0, "Network": 6}


def test_info_table_shows_the_same_facts(demo_log):
    out = ok("info", demo_log)
    for text in ("WORKSTATION-07", "Windows 10 (build 19045.3930)", "16 GB", "Events per class", "File System"):
        assert text in out
    assert re.search(r"Events\s+31\b", out) and re.search(r"Processes\s+6\b", out)
    assert "2024-03-14T09:26:53.1020000 (UTC+00:00)" in out


def test_info_counts_unreadable_events_as_other(make_log):
    img = build_demo_log().build()
    img.set_event_offset(1, -1)
    info = json.loads(ok("info", make_log(img), "--format", "json"))
    assert info["events_per_class"]["Process"] == 10 and info["events_per_class"]["Other"] == 1


def _as_listed(p: dict) -> dict:
    """A process of the module as the command line lists it."""
    auth = p["authentication_id"]
    return {**p, "authentication_id": f"{auth >> 32:08x}:{auth & 0xFFFFFFFF:08x}",
            "end_time": "" if p["end_time"] == "0" else p["end_time"]}


@pytest.mark.parametrize("tz, offset", [("0", 0), ("-18000", -18000), ("+05:30", 19800)])
def test_processes_json_is_the_process_table(demo_log, demo_reader, tz, offset):
    listed = json.loads(ok("processes", demo_log, "--format", "json", "--tz", tz))
    assert listed == [_as_listed(p) for p in demo_reader.processes(offset)]


def test_processes_csv_and_table(demo_log, demo_reader):
    rows = list(csv.DictReader(io.StringIO(ok("processes", demo_log, "--format", "csv"))))
    assert [r["process_name"] for r in rows] == [p["process_name"] for p in demo_reader.processes(0)]
    assert rows[4]["command_line"] == demo_reader.processes(0)[4]["command_line"]
    table = ok("processes", demo_log)
    assert "6 processes" in table and "powershell.exe" in table and "WORKSTATION-07\\alice" in table


def _depths(tree_text: str) -> dict[str, int]:
    """Process name -> nesting depth in the tree drawing (4 columns per level)."""
    depths = {}
    for line in tree_text.splitlines()[1:]:
        m = re.match(r"^([│ ]*)[├└]── (\S+)", line)
        assert m, line
        depths[m.group(2)] = len(m.group(1)) // 4
    return depths


def test_tree_nests_children_under_parents(demo_log):
    assert _depths(ok("tree", demo_log)) == {
        "System": 0, "services.exe": 1, "svchost.exe": 2,
        "explorer.exe": 0, "notepad.exe": 1, "powershell.exe": 1,
    }


def test_tree_shows_every_process_once_on_a_parent_cycle(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, pid=10, parent_process_index=2, process_name="a.exe")
    w.add_process(process_index=2, pid=20, parent_process_index=1, process_name="b.exe")
    w.add_process(process_index=3, pid=30, parent_process_index=3, process_name="self.exe")
    depths = _depths(ok("tree", make_log(w)))
    assert sorted(depths) == ["a.exe", "b.exe", "self.exe"] and depths["self.exe"] == 0


def test_modules_lists_one_process(demo_log, demo_reader):
    listed = json.loads(ok("modules", demo_log, 5, "--format", "json"))
    modules = sorted(demo_reader.process_modules(5), key=lambda m: m["base_address"])
    assert [(m["path"], int(m["base_address"], 16), m["size"]) for m in listed] == [
        (m["path"], m["base_address"], m["size"]) for m in modules
    ]
    table = ok("modules", demo_log, 5)
    assert "4 modules of notepad.exe (PID 5012, index 5)" in table and "0x7ff68b5c0000" in table


# -- events: fields and formats --------------------------------------------------


def test_events_jsonl_default_fields_match_the_module(demo_log, demo_reader):
    fields = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
    events = jsonl(ok("events", demo_log, "--format", "jsonl"))
    assert events == module_events(demo_reader, fields)
    assert list(events[0]) == fields


def test_events_jsonl_escapes_paths_as_json_does(make_log):
    """Paths with what JSON escapes (backslashes, quotes, control characters) and what it keeps."""
    from tavik.testing.details_fs import fs_detail

    paths = ["C:\\plain\\a.txt", 'C:\\"quoted"\\b', "tab\there", "line\nbreak\r", "ctl\x01\x1f\x7f",
             "Ünïcödé €😀", "", "back\\\\slash\\"]
    w = PmlWriter()
    w.add_process(process_index=1)
    for path in paths:
        w.add_event(details=fs_detail(True, path=path))
    lines = ok("events", make_log(w), "--format", "jsonl", "-f", "path").splitlines()
    assert [json.loads(line)["path"] for line in lines] == paths
    assert lines == [json.dumps({"path": p}, ensure_ascii=False) for p in paths]


def test_events_fields_take_aliases_and_repeat_once(demo_log, demo_reader):
    out = ok("events", demo_log, "--format", "csv", "-f", " Thread ID,Process Name,details,stack trace,PID,pid", "-n", 3)
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["tid", "process_name", "detail", "stacktrace", "pid"]
    expected = demo_reader.read_events_batch([0, 1, 2], ["tid", "process_name", "detail", "pid"], 0)
    assert [[int(r[0]), r[1], json.loads(r[2]), int(r[4])] for r in rows[1:]] == [
        [e["tid"], e["process_name"], e["detail"], e["pid"]] for e in expected
    ]
    assert [r[3] for r in rows[1:]] == ["", "", ""]  # no stack trace in the demo


def test_events_csv_writes_stack_traces_as_hex(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event(stack=(0xFFFFF80212345678, 0x7FF6000010))
    out = ok("events", make_log(w), "--format", "csv", "-f", "stacktrace,is_64_bit")
    assert out.splitlines()[1] == "0xfffff80212345678 0x7ff6000010,True"


def test_events_table_has_titles_and_values(demo_log):
    out = ok("events", demo_log, "-n", 12)
    header = out.splitlines()[0].split()
    assert header[:3] == ["#", "Time", "Process"] and "Detail" in header
    assert "RegOpenKey" in out and "NAME NOT FOUND" in out and "Desired Access: Read" in out
    assert "RegQueryValue" not in out  # --limit 12 stops before it


@pytest.mark.parametrize("total", [40, 80, 120, 160, 400])
def test_table_columns_never_vanish(total):
    widths = column_widths(DEFAULT_FIELDS, total, index_width=3)
    assert len(widths) == len(DEFAULT_FIELDS) and min(widths) >= 3
    used = sum(widths) + 3 * (len(widths) - 1)
    if total >= 160:  # room for every bounded column at its width; path and detail share the rest
        assert used == total and widths[1] == 27 and widths[5] in (widths[7], widths[7] + 1)
    else:
        assert used <= max(total, 4 * len(widths) + 3 * (len(widths) - 1))


def test_narrow_table_keeps_every_column(demo_log):
    header = " ".join(ok("events", demo_log, "-n", 3, COLUMNS="90").splitlines()[:2])
    assert all(title in header for title in ("#", "Time", "PID", "Operation", "Path", "Result", "Detail"))


@pytest.mark.parametrize("limit, count", [(0, 0), (1, 1), (5, 5), (31, 31), (1000, 31)])
def test_events_limit(demo_log, limit, count):
    assert len(jsonl(ok("events", demo_log, "--format", "jsonl", "-f", "pid", "--limit", limit))) == count


def test_events_output_file(demo_log, demo_reader, tmp_path):
    target = tmp_path / "out.jsonl"
    assert ok("events", demo_log, "--format", "jsonl", "-f", "operation", "-o", target) == ""
    assert [e["operation"] for e in jsonl(target.read_text(encoding="utf-8"))] == [
        e["operation"] for e in module_events(demo_reader, ["operation"])
    ]


def test_events_skip_unreadable_events_with_one_warning(make_log):
    img = build_demo_log().build()
    img.set_event_offset(1, -1)
    img.set_event_offset(4, len(img.data) - 10)
    proc = run_tavik("events", make_log(img), "--format", "jsonl", "-f", "event_index")
    assert proc.returncode == 0
    assert [e["event_index"] for e in jsonl(proc.stdout)] == [i for i in range(31) if i not in (1, 4)]
    assert proc.stderr == "tavik: warning: skipped 2 unreadable event(s) (first: event 1 has invalid offset)\n"


def test_events_keep_lone_surrogates_in_every_format(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="bad\ud800name.exe")
    w.add_event()
    log = make_log(w)
    assert jsonl(ok("events", log, "--format", "jsonl", "-f", "process_name")) == [{"process_name": "bad\ud800name.exe"}]
    assert ok("events", log, "--format", "csv", "-f", "process_name").splitlines()[1] == "bad\\ud800name.exe"


@pytest.mark.parametrize(
    "args",
    [
        # A byte of the command line that is not UTF-8 arrives as a lone surrogate.
        ["-w", "process_name", "contains", "d\udcffn"],
        ["--filter", '["process_name", "regex", "^bad\\udcffn"]'],
    ],
    ids=["where", "filter"],
)
def test_a_lone_surrogate_in_a_filter_value_finds_the_text_that_holds_it(make_log, args):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="bad\udcffname.exe")
    w.add_process(process_index=2, process_name="good.exe")
    w.add_event(process_index=1)
    w.add_event(process_index=2)
    log = make_log(w)
    assert jsonl(ok("events", log, "--format", "jsonl", "-f", "event_index", *args)) == [{"event_index": 0}]


# -- events: filters ---------------------------------------------------------------

FILTER_CASES = [
    pytest.param([("operation", "regex", "^Reg")], None, ["operation", "regex", "^Reg"], id="where-regex"),
    pytest.param(
        [("pid", "==", "5012"), ("operation", "regex", "File")], None,
        {"AND": [["pid", "==", "5012"], ["operation", "regex", "File"]]}, id="where-and",
    ),
    pytest.param(
        [], {"OR": [["event_class", "==", "Network"], ["result", "regex", "NOT FOUND"]]},
        {"OR": [["event_class", "==", "Network"], ["result", "regex", "NOT FOUND"]]}, id="filter-or",
    ),
    pytest.param([], {"NOT": ["process_name", "regex", "^notepad"]},
                 {"NOT": ["process_name", "regex", "^notepad"]}, id="filter-not"),
    pytest.param(
        [("tid", ">=", "7000")], {"OR": [["path", "regex", "example\\.org"], ["duration", ">=", 0.00004]]},
        {"AND": [["tid", ">=", "7000"], {"OR": [["path", "regex", "example\\.org"], ["duration", ">=", 0.00004]]}]},
        id="where-and-filter",
    ),
    pytest.param([("event_class", "==", "Profiling")], None, ["event_class", "==", "Profiling"], id="no-match"),
]


def _filter_args(where, tree):
    args = []
    for condition in where:
        args += ["--where", *condition]
    if tree is not None:
        args += ["--filter", json.dumps(tree)]
    return args


@pytest.mark.parametrize("where, tree, module_tree", FILTER_CASES)
def test_where_and_filter_agree_with_the_module(demo_log, demo_reader, where, tree, module_tree):
    out = ok("events", demo_log, "--format", "jsonl", "-f", "event_index", *_filter_args(where, tree))
    assert [e["event_index"] for e in jsonl(out)] == demo_reader.filter_events(module_tree, 0)


@pytest.mark.parametrize("where, tree, module_tree", FILTER_CASES)
def test_stats_honour_the_filter(demo_log, demo_reader, where, tree, module_tree):
    stats = json.loads(ok("stats", demo_log, "--format", "json", "--top", 50, *_filter_args(where, tree)))
    events = module_events(demo_reader, ["process_index", "operation", "result", "path"], module_tree)
    assert stats["events"] == len(events)
    for key in ("operation", "result", "path"):
        assert {r[key]: r["count"] for r in stats[key + "s"]} == Counter(e[key] for e in events)
    assert {r["process_index"]: r["count"] for r in stats["processes"]} == Counter(e["process_index"] for e in events)


def test_stats_top_keeps_the_most_frequent(demo_log):
    stats = json.loads(ok("stats", demo_log, "--format", "json", "--top", 2))
    assert [(r["result"], r["count"]) for r in stats["results"]] == [("SUCCESS", 28), ("NAME NOT FOUND", 2)]
    assert [(p["process_name"], p["pid"]) for p in stats["processes"]] == [("notepad.exe", 5012), ("powershell.exe", 7344)]
    table = ok("stats", demo_log, "--top", 2)
    assert "31 matching events" in table and re.search(r"SUCCESS\s+28\s+90\.3%", table)


def test_filter_from_file_and_stdin(demo_log, demo_reader, tmp_path):
    tree = {"AND": [["event_class", "==", "File System"], ["result", "regex", "^SUCCESS$"]]}
    expected = demo_reader.filter_events(tree, 0)
    (tmp_path / "f.json").write_text(json.dumps(tree), encoding="utf-8")
    from_file = ok("events", demo_log, "--format", "jsonl", "-f", "event_index", "--filter", f"@{tmp_path / 'f.json'}")
    proc = run_tavik("events", demo_log, "--format", "jsonl", "-f", "event_index", "--filter", "@-", input=json.dumps(tree))
    assert [e["event_index"] for e in jsonl(from_file)] == [e["event_index"] for e in jsonl(proc.stdout)] == expected


def test_timestamp_conditions_use_the_time_zone(demo_log, demo_reader):
    where = ["timestamp", ">=", "2024-03-14T10:26:53.5"]
    out = ok("events", demo_log, "--format", "jsonl", "-f", "event_index,timestamp", "--tz", "+01:00", "-w", *where)
    events = jsonl(out)
    assert [e["event_index"] for e in events] == demo_reader.filter_events(where, 3600) == list(range(21, 31))
    assert events[0]["timestamp"] == "2024-03-14T10:26:53.5569000"


@pytest.mark.parametrize("window, batch", [(1, 1), (3, 2), (7, 1000), (1 << 19, 5)])
def test_windows_and_batches_give_the_module_result(tmp_path, window, batch):
    w = PmlWriter()
    w.add_process(process_index=1, pid=100)
    w.add_process(process_index=2, pid=200)
    log = write_bulk(tmp_path / "bulk.pml", 500, writer=w, process_indices=[1, 2, 2], tids=[1, 2, 3, 4, 5])
    r = _tavik_core.VeskoReaderCore(str(log))
    tree = {"AND": [["pid", "==", 200], ["tid", "<=", 3]]}
    got = [e["event_index"] for e in tavik.iter_events(r, ["tid"], tree, window=window, batch_size=batch)]
    assert got == r.filter_events(tree, 0)
    assert tavik.count_events(r, tree, window=window) == len(got)
    assert [e["event_index"] for e in tavik.iter_events(r, [], None, window=window, batch_size=batch, limit=9)] == list(range(9))


# -- viewer-csv ------------------------------------------------------------------


@pytest.mark.parametrize(
    "timestamp, text",
    [
        ("2024-03-14T00:05:09.1234567", "12:05:09.1234567 AM"),
        ("2024-03-14T09:26:53.1020000", "9:26:53.1020000 AM"),
        ("2024-03-14T11:59:59.9999999", "11:59:59.9999999 AM"),
        ("2024-03-14T12:00:00.0000000", "12:00:00.0000000 PM"),
        ("2020-01-26T13:40:13.5475530", "1:40:13.5475530 PM"),
        ("2020-01-26T23:00:00.0000001", "11:00:00.0000001 PM"),
        ("0", "0"),
        ("116444736000000000", "116444736000000000"),
    ],
)
def test_time_of_day(timestamp, text):
    assert time_of_day(timestamp) == text


@pytest.mark.parametrize(
    "detail, text",
    [
        ({"Offset": "0", "Length": "1834"}, "Offset: 0, Length: 1834"),
        ({"Length": 517, "Directory": False}, "Length: 517, Directory: False"),
        ({}, ""),
        ("raw {text", "raw {text"),
    ],
)
def test_render_detail(detail, text):
    assert render_detail(detail) == text


def test_viewer_csv_layout(demo_log, demo_reader):
    raw = ok_bytes("events", demo_log, "--format", "viewer-csv", "-w", "operation", "regex", "^Reg").decode()
    lines = raw.split("\r\n")
    assert lines[0] == '\ufeff"Time of Day","Process Name","PID","Operation","Path","Result","Detail"'
    assert lines[2] == (
        '"9:26:53.1789000 AM","svchost.exe","1288","RegQueryValue",'
        '"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ProgramFilesDir","SUCCESS",'
        '"Type: REG_SZ, Length: 34, Data: C:\\Program Files"'
    )
    assert lines[3].endswith('"SUCCESS",""') and lines[-1] == ""
    assert all(line.startswith('"') and line.endswith('"') for line in [lines[0][1:], *lines[1:-1]])


def test_viewer_csv_rows_match_the_module(demo_log, demo_reader):
    raw = ok_bytes("events", demo_log, "--format", "viewer-csv", "--tz", "-18000").decode()
    rows = list(csv.reader(io.StringIO(raw.removeprefix("\ufeff"), newline="")))
    assert rows[0] == VIEWER_HEADER
    events = module_events(demo_reader, ["timestamp", "process_name", "pid", "operation", "path", "result",
                                         "detail_text"], tz=-18000)
    assert rows[1:] == [
        [time_of_day(e["timestamp"]), e["process_name"], str(e["pid"]), e["operation"], e["path"], e["result"],
         e["detail_text"]]
        for e in events
    ]
    assert rows[1][0] == "4:26:53.1020000 AM"
    # Quotes inside a value are doubled, line breaks stay inside the quoted field.
    assert rows[1][6] == 'PID: 5012, Command line: "C:\\Windows\\system32\\notepad.exe" C:\\Users\\alice\\Documents\\notes.txt'
    assert "\r;\tUSERNAME=alice" in rows[2][6]


@pytest.mark.parametrize("fmt", ["viewer-csv", "jsonl"])
@pytest.mark.parametrize("stream", ["no byte buffer", "UTF-16"])
def test_column_formats_write_the_same_text_to_any_stream(demo_log, demo_reader, fmt, stream):
    """A UTF-8 stream takes the columns' bytes as they are; any other text stream the same text, decoded."""
    from tavik.export import write_events
    from tavik.render import VIEWER_FIELDS

    fields = VIEWER_FIELDS if fmt == "viewer-csv" else ["pid", "path", "detail"]
    choice = [] if fmt == "viewer-csv" else ["-f", ",".join(fields)]  # viewer-csv has its own columns
    want = ok_bytes("events", demo_log, "--format", fmt, *choice).decode()
    if stream == "no byte buffer":
        out: Any = io.StringIO(newline="")
    else:
        out = io.TextIOWrapper(io.BytesIO(), encoding="utf-16", newline="")
    write_events(demo_reader, fmt, out, fields, fields, None, 0)
    got = out.getvalue() if stream == "no byte buffer" else out.buffer.getvalue().decode("utf-16")
    assert got == want


# -- time zones --------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, value",
    [("0", 0), ("3600", 3600), ("-18000", -18000), ("+05:30", 19800), ("-03:00", -10800), ("+5", 5),
     (" UTC ", 0), ("Local", LOCAL)],
)
def test_tz_values(text, value):
    assert TimeZone().convert(text, None, None) == value


@pytest.mark.parametrize("text", ["abc", "+5:7", "05:30", "+01:60", "+24:00", "86400", "1.5", ""])
def test_tz_refuses(text):
    proc = run_tavik("events", "x.pml", "--tz", text)
    assert proc.returncode == 2 and proc.stderr.startswith("tavik: error: Invalid value for '--tz'")


@pytest.mark.parametrize(
    "tz_env, label",
    [("UTC0", "UTC+00:00"), ("EST5EDT,M3.2.0,M11.1.0", "UTC-04:00"), ("CET-1CEST,M3.5.0,M10.5.0/3", "UTC+01:00")],
)
def test_local_time_zone_is_the_one_in_force_at_the_first_event(demo_log, demo_reader, tz_env, label):
    # The demo starts on 2024-03-14: after the switch to summer time in America, before it in Europe.
    info = json.loads(ok("info", demo_log, "--format", "json", "--tz", "local", TZ=tz_env))
    offset = {"UTC+00:00": 0, "UTC-04:00": -14400, "UTC+01:00": 3600}[label]
    assert info["time_zone"] == label
    assert info["first_event"] == demo_reader.read_events_batch([0], ["timestamp"], offset)[0]["timestamp"]


# -- errors and help ---------------------------------------------------------------


def _damaged_log(damage: str):
    img = build_demo_log().build()
    if damage == "version":
        img.set_header("version", 8)
    else:
        img.truncate(500)
    return img


@pytest.mark.parametrize("command", ["info", "processes", "tree", "modules", "events", "stats"])
def test_every_command_reports_a_missing_log(tmp_path, command):
    missing = tmp_path / "nope.pml"
    args = [command, missing] + (["1"] if command == "modules" else [])
    proc = run_tavik(*args)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"tavik: error: Cannot open file: {missing}\n"


@pytest.mark.parametrize(
    "damage, message",
    [("version", "PML version 8 is not supported (only v9)."),
     ("truncated", "File too small to contain a valid PML header.")],
)
def test_damaged_log_is_one_error_line(make_log, damage, message):
    proc = run_tavik("events", make_log(_damaged_log(damage)))
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"tavik: error: {message}\n")


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["events", "{log}", "-w", "bogus", "==", "1"], 1, "Unknown field: 'bogus'"),
        (["stats", "{log}", "-w", "bogus", "==", "1"], 1, "Unknown field: 'bogus'"),
        (["events", "{log}", "--filter", '{"NOT": ["Thread-ID", "==", 1]}'], 1, "Unknown field: 'Thread-ID'"),
        (["events", "{log}", "-f", "pid,bogus"], 2, "Unknown field: 'bogus'"),
        (["events", "{log}", "-w", "pid", "~", "1"], 1, "Unknown relation: '~' (valid: is, is not, less than, "),
        (["events", "{log}", "-x", "path", "<", "x"], 1, "Relation '<' does not apply to the text field 'path'"),
        (["stats", "{log}", "-w", "time", ">=", "26:00"], 1, "Invalid timestamp: '26:00'"),
        (["events", "{log}", "-w", "pid", "==", "abc"], 1, "Invalid integer for 'pid': 'abc'"),
        (["events", "{log}", "--filter", '{"XOR": []}'], 1, "Unknown filter key: 'XOR'. Expected 'AND', 'OR', or 'NOT'"),
        (["events", "{log}", "--filter", '{"AND": [["pid", "==", 1]]}'], 1, "'AND' requires at least 2 children"),
        (["events", "{log}", "--filter", '["pid", "==", null]'], 1,
         "Invalid value for 'pid': None (a value is a text, a number or a flag)"),
        (["events", "{log}", "--filter", '["pid", "==", 99999999999999999999]'], 1,
         "Invalid integer for 'pid': 99999999999999999999 (outside the signed 64-bit range)"),
        (["events", "{log}", "--filter", '{"OR": '], 1, "Invalid filter JSON in --filter: "),
        (["events", "{log}", "--filter", "@{log}.missing"], 2, "Cannot read filter file "),
        (["events", "{log}", "--filter", "@{latin1}"], 1, "Invalid filter JSON in {latin1}: not UTF-8 text (byte 22)"),
        # JSON nested deeper than its decoder goes (the module takes trees of 1000 levels).
        (["events", "{log}", "--filter", '{"NOT": ' * 1000 + "[]" + "}" * 1000], 1,
         "Invalid filter JSON in --filter: nested too deeply"),
        (["summary", "{log}", "files", "--filter", "@{deep}"], 1, "Invalid filter JSON in {deep}: nested too deeply"),
        (["export", "{log}", "{log}.csv", "--filter", '{"NOT": ' * 1000 + "[]" + "}" * 1000], 1,
         "Invalid filter JSON in --filter: nested too deeply"),
        (["events", "{log}", "-w", "pa\udc80th", "is", "x"], 1, "Unknown field: 'pa\\udc80th' (fields: "),
        # What a message quotes reaches the terminal without its control characters.
        (["events", "{log}", "-w", "pid", "==", "\x1b]0;x\x07\r\x9b2K"], 1,
         "Invalid integer for 'pid': '\ufffd]0;x\ufffd \ufffd2K'"),
        (["events", "{log}", "--format", "viewer-csv", "-f", "pid"], 2, "--fields cannot be used with --format viewer-csv"),
        (["events", "{log}", "--where", "pid", "=="], 2, "Option '--where' requires 3 arguments"),
        (["events", "{log}", "--format", "xml"], 2, "Invalid value for '--format'"),
        (["events", "{log}", "--limit", "-1"], 2, "Invalid value for '--limit'"),
        (["events"], 2, "Missing argument 'LOG'"),
        (["modules", "{log}", "99"], 1, "process_index 99 not found"),
        (["modules", "{log}", "--", "-1"], 2, "Invalid value for '[PROCESS_INDEX]'"),
        (["frobnicate"], 2, "No such command 'frobnicate'"),
    ],
)
def test_errors_are_one_line_with_status(demo_log, tmp_path, args, status, message):
    files = {"{log}": str(demo_log), "{latin1}": str(tmp_path / "latin1.json"), "{deep}": str(tmp_path / "deep.json")}
    Path(files["{latin1}"]).write_bytes(b'["path", "contains", "\xe9"]')
    Path(files["{deep}"]).write_text('{"NOT": ' * 5000 + "[]" + "}" * 5000)

    def placed(text):
        for name, path in files.items():
            text = text.replace(name, path)
        return text

    proc = run_tavik(*map(placed, args))
    assert (proc.returncode, proc.stdout) == (status, "")
    assert proc.stderr.startswith("tavik: error: " + placed(message))
    assert proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr


BACKTRACKS = "a" * 60 + "!"  # '(a+)+$' fails on it only after exponential backtracking


@pytest.mark.parametrize(
    "args, undecided",
    [
        (["events", "-w", "path", "regex", "(a+)+$"], "1 events"),
        (["stats", "--filter", '["path", "regex", "(a+)+$"]'], "1 events"),
        (["events", "-w", "process_name", "regex", "(a+)+$"], "1 processes"),
    ],
)
def test_a_pattern_at_the_matching_limit_is_one_warning_line(make_log, args, undecided):
    from tavik.testing import details_fs as dfs

    w = PmlWriter()
    w.add_process(process_index=1, process_name=BACKTRACKS)
    w.add_event(process_index=1, operation=dfs.OP_CREATE_FILE, details=dfs.fs_detail(path=BACKTRACKS))
    proc = run_tavik(args[0], make_log(w), *args[1:])
    assert proc.returncode == 0
    assert proc.stderr == (f"tavik: warning: Regular expression '(a+)+$' reached the matching limit on {undecided}; "
                           "they were treated as not matching\n")


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_has_help_with_an_example(command):
    out = ok(command, "--help")
    assert out.startswith(f"Usage: tavik {command} ")
    assert "Example" in out


def test_top_level_help_and_version():
    assert "Commands:" in ok("--help") and "Commands:" in ok()
    assert ok("--version").startswith("tavik ")


# -- demo ------------------------------------------------------------------------


def test_demo_tours_the_commands(demo_reader, tmp_path):
    out = ok("demo", cwd=tmp_path)
    for command in ("info", "tree", "processes", "modules", "events", "stats"):
        assert f"$ tavik {command} tavik-demo/demo.pml" in out
    for process in ("System", "services.exe", "svchost.exe", "explorer.exe", "notepad.exe", "powershell.exe"):
        assert process in out
    assert "WORKSTATION-07" in out and re.search(r"Events\s+31\b", out)
    assert '"Time of Day","Process Name","PID"' in out and '"operation": "TCP Connect"' in out


@pytest.mark.parametrize("args, log", [((), "tavik-demo/demo.pml"), (("--output", "my demo"), "'my demo/demo.pml'")])
def test_demo_keeps_its_log_and_every_command_shown_runs_again(tmp_path, args, log):
    out = ok("demo", *args, cwd=tmp_path)
    assert out.endswith(f"The demo log is {log}; run the commands above on it, or see 'tavik --help'.\n")
    sections = re.split(r"^\$ (tavik .*)\n", out, flags=re.M)[1:]
    assert len(sections) == 16
    for command, shown in zip(sections[0::2], sections[1::2]):
        assert shlex.split(command)[2] == log.strip("'")
        assert shown.startswith(ok(*shlex.split(command)[1:], cwd=tmp_path)), command


def test_demo_refuses_a_folder_it_cannot_write(tmp_path):
    (tmp_path / "file").write_text("x")
    proc = run_tavik("demo", "--output", "file", cwd=tmp_path)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr.startswith("tavik: error: Cannot write file: file/demo.pml: ")


# -- type stubs of the module --------------------------------------------------------

STUB_USE = """
import _tavik_core
r = _tavik_core.VeskoReaderCore("x.pml")
reveal_type(r.event_count)
reveal_type(r.processes(0)[0]["is_64_bit"])
reveal_type(r.process_modules(1)[0]["base_address"])
reveal_type(r.filter_events({"AND": [["pid", "==", 4], ("tid", ">=", 1)]}, 0, num_threads=2))
reveal_type(r.read_events_batch([0], ["pid"], 0))
r.read_events_batch((0, 1), ["pid"], 0)
r.event_count()
"""


def _stub_file() -> Path:
    # Beside the package both in a source tree (src/) and when installed (site-packages).
    return Path(tavik.__file__).resolve().parents[1] / "_tavik_core-stubs" / "__init__.pyi"


def _stubs_installed() -> bool:
    from importlib.metadata import PackageNotFoundError, distribution

    try:
        files = distribution("tavik").files or []
    except PackageNotFoundError:
        return False
    return any(str(f).replace("\\", "/") == "_tavik_core-stubs/__init__.pyi" for f in files)


@pytest.mark.parametrize("where", ["source", "installed"])
def test_mypy_sees_the_module_signatures(tmp_path, where):
    pytest.importorskip("mypy")
    env = _subprocess_env()
    if where == "source":
        (tmp_path / "stubs").mkdir()
        (tmp_path / "stubs" / "_tavik_core.pyi").write_text(_stub_file().read_text(encoding="utf-8"), encoding="utf-8")
        env["MYPYPATH"] = str(tmp_path / "stubs")
    elif not _stubs_installed():
        pytest.skip("tavik is not installed; `pip install .` installs the stub package")
    else:
        env.pop("MYPYPATH", None)
        env.pop("PYTHONPATH", None)
    (tmp_path / "use.py").write_text(STUB_USE, encoding="utf-8")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         str(tmp_path / "use.py")],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )
    notes = [n.replace("builtins.", "") for n in re.findall(r'Revealed type is "([^"]+)"', proc.stdout)]
    assert notes == ["int", "bool", "int", "list[int]", "list[dict[str, Any]]"], proc.stdout
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 2 and '"tuple[int, int]"' in errors[0] and "not callable" in errors[1], proc.stdout


def test_stubs_match_the_runtime_module(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs" / "_tavik_core.pyi").write_text(_stub_file().read_text(encoding="utf-8"), encoding="utf-8")
    # pybind11 classes have their own metaclass, which a stub cannot name.
    (tmp_path / "allow.txt").write_text("_tavik_core.VeskoReaderCore\n_tavik_core.ColumnBuffer\n_tavik_core.CancelToken\n"
                                        "_tavik_core.IndexArray\n_tavik_core.Pattern\n", encoding="utf-8")
    env = _subprocess_env(MYPYPATH=str(tmp_path / "stubs"))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_tavik_core", "--allowlist", str(tmp_path / "allow.txt"),
         "--mypy-config-file", os.devnull],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
