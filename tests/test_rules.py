"""Rule filters: relations per field kind, Include/Exclude combination and time
forms, each compiled tree checked against a Python evaluation of the
projected events."""

import re
from datetime import date

import pytest

import tavik
from tavik import Rule, parse_time, rules_to_tree
from tavik.rules import canonical_field
from tavik.testing import DEFAULT_TIMESTAMP, EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_REGISTRY, PmlWriter
from tavik.testing.details_registry import open_key
from tavik.testing.filter_logs import fs_detail
from timetext import timestamp_text

PROCESSES = {
    1: (4, "System", "C:\\Windows\\System32\\ntoskrnl.exe", False),
    2: (120, "a+b.exe", "C:\\Program Files (x86)\\a+b.exe", True),
    3: (121, "svchost.exe", "C:\\Windows\\System32\\svchost.exe", False),
    4: (500, "SVCHOST.EXE.bak", "D:\\old\\SVCHOST.EXE.bak", True),
}
PATHS = [
    "C:\\Program Files (x86)\\a+b.exe",
    "C:\\Users\\alice\\x.txt",
    "c:\\users\\bob",
    "D:\\data[1].bin",
    "C:\\Windows\\System32\\ntdll.dll",
    "",
]
RESULTS = [0, 0xC0000034, 0xC0000022]
REG_KEY = "HKLM\\Software\\(x86)$^{1}|*?+.[a]"  # every character with a meaning in patterns
SECOND = 10_000_000
N = 30


def event_time(i):
    return DEFAULT_TIMESTAMP + i * SECOND + i * 1234  # a second apart, with sub-second ticks


@pytest.fixture(scope="module")
def log(tmp_path_factory):
    w = PmlWriter()
    for index, (pid, name, image, is64) in PROCESSES.items():
        w.add_process(process_index=index, pid=pid, process_name=name, image_path=image, is_64bit=is64)
    for i in range(N):
        if i % 7 == 6:
            w.add_event(process_index=1 + i % 4, event_class=EVENT_CLASS_REGISTRY, operation=0,
                        details=open_key(REG_KEY, 0x20019), timestamp=event_time(i),
                        result=RESULTS[i % 3], duration=i * 1000)
        else:
            w.add_event(process_index=1 + i % 4, tid=i % 3, event_class=EVENT_CLASS_FILE_SYSTEM,
                        operation=20 if i % 2 else 23, details=fs_detail(PATHS[i % len(PATHS)]),
                        timestamp=event_time(i), result=RESULTS[i % 3], duration=i * 1000)
    path = tmp_path_factory.mktemp("rules") / "rules.pml"
    path.write_bytes(w.build().data)
    reader = tavik.open_log(path)
    yield reader
    reader.close()


FIELDS = ["path", "result", "operation", "process_name", "image_path", "pid", "tid", "duration", "is_64_bit"]


@pytest.fixture(scope="module")
def events(log):
    events = log.read_events_batch(list(range(N)), FIELDS, 0)
    for e in events:
        e["timestamp"] = event_time(e["event_index"])
        e["duration"] = round(float(e["duration"]) * SECOND)
    return events


TEXT_RELATIONS = {
    "is": lambda v, x: v == x,
    "is not": lambda v, x: v != x,
    "begins with": lambda v, x: v.startswith(x),
    "ends with": lambda v, x: v.endswith(x),
    "contains": lambda v, x: x in v,
    "excludes": lambda v, x: x not in v,
}
VALUE_RELATIONS = {
    "is": lambda v, x: v == x,
    "is not": lambda v, x: v != x,
    "less than": lambda v, x: v < x,
    "more than": lambda v, x: v > x,
    "<=": lambda v, x: v <= x,
    ">=": lambda v, x: v >= x,
}


def rule_holds(rule, event, expected_value):
    field = canonical_field(rule.field)
    actual = event[field]
    if rule.relation == "regex":
        return re.search(rule.value, actual, re.IGNORECASE) is not None
    if isinstance(actual, str):
        return TEXT_RELATIONS[rule.relation](actual.lower(), expected_value.lower())
    return VALUE_RELATIONS[rule.relation](actual, expected_value)


def brute_force(rules, events, values):
    """The capture tool's combination, evaluated rule by rule in Python."""
    selected = []
    for e in events:
        groups = {}
        excluded = False
        for rule, value in zip(rules, values):
            hit = rule_holds(rule, e, value)
            if rule.action == "exclude":
                excluded |= hit
            else:
                field = canonical_field(rule.field)
                bound = rule.relation in ("less than", "more than", "<=", ">=")
                alts, bounds = groups.setdefault(field, ([], []))
                (bounds if bound else alts).append(hit)
        ok = not excluded
        for alts, bounds in groups.values():
            ok &= any(alts) or (bool(bounds) and all(bounds)) if alts else all(bounds)
        if ok:
            selected.append(e["event_index"])
    return selected


def check(log, events, rules, values=None, tz=0):
    values = values if values is not None else [r.value for r in rules]
    tree = rules_to_tree(rules, tz=tz)
    assert log.filter_events(tree, tz) == brute_force(rules, events, values)


@pytest.mark.parametrize("relation", list(TEXT_RELATIONS) + ["regex"])
@pytest.mark.parametrize(
    "field, value",
    [
        ("path", "C:\\Program Files (x86)\\a+b.exe"),
        ("path", "c:\\USERS"),
        ("path", "[1].bin"),
        ("path", ""),
        ("path", REG_KEY),
        ("path", "$^{1}|*?+.[A]"),
        ("Image Path", "C:\\Program Files (x86)\\a+b.exe"),
        ("process_name", "SVCHOST.exe"),
        ("process_name", "a+b.exe"),
        ("result", "NAME NOT FOUND"),
        ("result", "success"),
        ("operation", "CreateFile"),
        ("operation", "RegOpenKey"),
    ],
)
def test_text_relations_match_case_insensitively_and_literally(log, events, field, value, relation):
    if relation == "regex":
        value = re.escape(value).replace("\\ ", " ")
    check(log, events, [Rule(field, relation, value)])


@pytest.mark.parametrize("relation", list(VALUE_RELATIONS))
@pytest.mark.parametrize("field, value", [("pid", 120), ("pid", "121"), ("tid", 1), ("is_64_bit", 1)])
def test_number_and_flag_relations(log, events, field, value, relation):
    expected = int(value)
    check(log, events, [Rule(field, relation, value)], [expected])


@pytest.mark.parametrize("relation", list(VALUE_RELATIONS))
@pytest.mark.parametrize("ticks", [7000, 7001, 0])
def test_duration_relations_in_seconds(log, events, relation, ticks):
    check(log, events, [Rule("duration", relation, f"{ticks / SECOND:.7f}")], [ticks])


@pytest.mark.parametrize("relation", list(VALUE_RELATIONS))
@pytest.mark.parametrize("i", [0, 12, N - 1])
@pytest.mark.parametrize("tz", [0, 7200, -18000])
def test_time_relations_at_an_event_time(log, events, relation, i, tz):
    text = timestamp_text(event_time(i), tz)
    check(log, events, [Rule("timestamp", relation, text)], [event_time(i)], tz=tz)


@pytest.mark.parametrize("module_tz", [0, 3600, -18000])
def test_same_instant_in_three_zones_selects_the_same_events(log, module_tz):
    ft = event_time(10)
    forms = [
        timestamp_text(ft, 0) + "Z",
        timestamp_text(ft, 7200) + "+02:00",
        timestamp_text(ft, -18000) + "-05:00",
        timestamp_text(ft, 19800)[:-8] + timestamp_text(ft, 0)[-8:] + "+0530",
    ]
    results = [log.filter_events(rules_to_tree([("timestamp", ">=", t)], tz=module_tz), module_tz) for t in forms]
    assert results[0] == list(range(10, N))
    assert all(r == results[0] for r in results)


def test_minutes_only_date_alone_and_time_of_day(log):
    first = date.fromisoformat(timestamp_text(DEFAULT_TIMESTAMP, 3600)[:10])
    start = parse_time(timestamp_text(DEFAULT_TIMESTAMP, 3600)[:16], tz=3600)
    assert start == DEFAULT_TIMESTAMP - DEFAULT_TIMESTAMP % (60 * SECOND)
    assert parse_time(first.isoformat(), tz=3600) == parse_time(f"{first}T00:00:00", tz=3600)
    clock = timestamp_text(event_time(5), 3600)[11:]  # "HH:MM:SS.fffffff", local
    assert parse_time(clock, tz=3600, day=first) == event_time(5)
    tree = rules_to_tree([("time", "more than", clock)], tz=3600, log=log)
    assert log.filter_events(tree, 3600) == list(range(6, N))
    assert parse_time("6:11:37.48 PM", day=date(2024, 1, 2)) == parse_time("2024-01-02 18:11:37.48")
    assert parse_time("12:00 AM", day=date(2024, 1, 2)) == parse_time("2024-01-02T00:00")


@pytest.mark.parametrize(
    "text",
    ["yesterday", "2024-13-01T00:00", "2024-02-30", "25:00", "10:61", "2024-01-01T10:00+25:00", "13:00 PM"],
)
def test_unreadable_times_are_refused(text):
    with pytest.raises(ValueError, match="Invalid timestamp"):
        parse_time(text, day=date(2024, 1, 1))


def test_time_of_day_without_a_day_is_refused():
    with pytest.raises(ValueError, match="first day"):
        rules_to_tree([("timestamp", ">=", "18:11")])


def test_other_layouts_go_to_the_module_rule(log):
    # "/" separators are not a layout this package reads; the module does.
    ft = event_time(3)
    text = timestamp_text(ft, 0).replace("-", "/")
    assert log.filter_events(rules_to_tree([("timestamp", ">=", text)]), 0) == list(range(3, N))
    assert log.filter_events(rules_to_tree([("timestamp", "less than", text)]), 0) == [0, 1, 2]


@pytest.mark.parametrize(
    "rules",
    [
        # same field Include: OR
        [Rule("pid", "is", 4), Rule("pid", "is", 121)],
        # different fields: AND
        [Rule("pid", "is", 120), Rule("result", "is", "SUCCESS")],
        # Exclude always removes, also what an Include selected
        [Rule("pid", "is", 4), Rule("pid", "is", 120), Rule("path", "contains", "users", "exclude")],
        [Rule("result", "is", "success", "exclude"), Rule("operation", "is", "RegOpenKey", "exclude")],
        # bounds on one field form one range, alternatives still OR with it
        [Rule("pid", "more than", 4), Rule("pid", "less than", 500)],
        [Rule("pid", "is", 4), Rule("pid", "more than", 100), Rule("pid", "less than", 121)],
        [Rule("path", "begins with", "C:\\Program Files (x86)\\"), Rule("path", "ends with", ".bin"),
         Rule("process_name", "contains", "svc"), Rule("tid", "is not", 0, "exclude")],
    ],
)
def test_include_exclude_combination(log, events, rules):
    check(log, events, rules)


def test_time_window_from_two_bounds(log):
    tree = rules_to_tree([("timestamp", "more than", timestamp_text(event_time(3), 0)),
                          ("timestamp", "less than", timestamp_text(event_time(7), 0))])
    assert log.filter_events(tree, 0) == [4, 5, 6]


def test_no_rules_is_no_filter():
    assert rules_to_tree([]) is None


@pytest.mark.parametrize(
    "rule, message",
    [
        (("nope", "is", "x"), "Unknown field: 'nope'"),
        (("stacktrace", "is", 1), "not filterable"),
        (("path", "starts", "x"), r"Unknown relation: 'starts' \(valid: is, is not, less than, more than, <=, >=, "
                                  r"begins with, ends with, contains, excludes, regex\)"),
        (("path", "less than", "x"), "does not apply to the text field 'path'"),
        (("pid", "begins with", "1"), "does not apply to the number field 'pid'"),
        (("pid", "regex", "1"), "valid: is, is not, less than, more than, <=, >="),
        (("pid", "is", 1, "drop"), "Unknown action: 'drop'"),
        (("pid", "is"), r"\(field, relation, value\[, action\]\)"),
    ],
)
def test_refused_rules(rule, message):
    with pytest.raises(ValueError, match=message):
        rules_to_tree([rule])


def test_relations_reach_the_module_as_relations():
    assert rules_to_tree([("Operation", "IS", "RegOpenKey")]) == ["operation", "is", "RegOpenKey"]
    assert rules_to_tree([("result", "is_not", "NAME NOT FOUND")]) == ["result", "is not", "NAME NOT FOUND"]
    assert rules_to_tree([("path", "Begins_With", "a.b(")]) == ["path", "begins with", "a.b("]
    assert rules_to_tree([("pid", "!=", "4")]) == ["pid", "is not", "4"]
    assert rules_to_tree([("pid", "ge", 4)]) == ["pid", ">=", 4]
    assert rules_to_tree([("pid", ">", 4)]) == ["pid", "more than", 4]
    assert rules_to_tree([("time", "<", "2024-01-15 10:30:00.5+01:00")]) == ["timestamp", "less than",
                                                                           parse_time("2024-01-15T09:30:00.5Z")]


@pytest.mark.parametrize("module_tz", [0, 3600, -18000])
def test_helpers_convert_zoned_times_in_filter_trees(log, module_tz):
    ft = event_time(10)
    for text in (timestamp_text(ft, 0) + "Z", timestamp_text(ft, 7200) + "+02:00"):
        tree = {"AND": [["timestamp", ">=", text], {"NOT": ["Date and Time", ">=", text]}]}
        assert tavik.count_events(log, tree, module_tz) == 0
        assert [e["event_index"] for e in tavik.iter_events(log, [], ["timestamp", ">=", text], module_tz)] == list(
            range(10, N))
        later = list(range(10, N))
        assert tavik.to_arrow(log, ["pid"], ["timestamp", ">=", text], tz=module_tz)["event_index"].to_pylist() == later
        streamed = tavik.iter_arrow(log, ["pid"], ["timestamp", ">=", text], tz=module_tz).read_all()
        assert streamed["event_index"].to_pylist() == later


def test_module_times_are_filetimes_and_other_values_stay():
    others = {"OR": [["pid", "==", "4"], ["bogus", "==", "1Z"], ["timestamp", "<=", "2024/01/15 10:30:00+02:00"],
                     ["timestamp", ">=", "10:30"], ["path", "is", "2024-01-15"]]}
    assert tavik.with_module_times(others, 3600) is others
    ft = parse_time("2024-01-15T09:30:00Z")
    assert tavik.with_module_times(["time", "<=", "2024-01-15 10:30"], 3600) == ["time", "<=", ft]
    assert tavik.with_module_times({"not": ["time", "==", "2024-01-15T09:30:00Z"]}, 3600) == {"not": ["time", "==", ft]}
    assert tavik.with_module_times(["timestamp", ">=", "2024-01-15T10:30:00.5"], 3600) == [
        "timestamp", ">=", ft + 5_000_000]


def test_field_names_agree_with_the_module(log):
    # The rule layer groups rules by canonical field; its names must be the module's.
    import _tavik_core

    names = [name for f in _tavik_core.fields() for name in (f["name"], *f["aliases"])]
    for name in [*names, "Process Name", " THREAD ID ", "PROCESS_NAME"]:
        [event] = log.read_events_batch([0], [name], 0)
        assert list(event)[-1] == canonical_field(name) or canonical_field(name) == "event_index", name


# -- every function that takes a filter takes rules too ------------------------------

def _indices_of_batches(batches):
    return [i for b in batches for i in b.column("event_index").to_pylist()]


FILTER_TAKERS = {
    "count_events": lambda log, where, tz: tavik.count_events(log, where, tz),
    "iter_events": lambda log, where, tz: [e["event_index"] for e in tavik.iter_events(log, [], where, tz)],
    "to_arrow": lambda log, where, tz: tavik.to_arrow(log, ["pid"], where, tz=tz)["event_index"].to_pylist(),
    "iter_arrow": lambda log, where, tz: _indices_of_batches(tavik.iter_arrow(log, ["pid"], where, tz=tz)),
    "read_range": lambda log, where, tz: _indices_of_batches(
        __import__("tavik.dataset").dataset.read_range(log, ["pid"], where, tz, 0, N)),
    "summarize": lambda log, where, tz: sum(r["events"] for r in tavik.summarize(log, "processes", where, tz=tz)),
}


def _clock(i, tz):
    return timestamp_text(event_time(i), tz)[11:]


FILTER_FORMS = [
    ("tuple", ("process_name", "is", "svchost.exe"), lambda e: e["process_name"] == "svchost.exe"),
    ("list", ["Process Name", "IS", "SVCHOST.EXE"], lambda e: e["process_name"] == "svchost.exe"),
    ("Rule", Rule("path", "begins with", "C:\\Users"), lambda e: e["path"].lower().startswith("c:\\users")),
    ("exclude tuple", ("process_name", "ends with", ".exe", "exclude"),
     lambda e: not e["process_name"].lower().endswith(".exe")),
    ("rules", [Rule("pid", "is", 4), ("pid", "is", 121), ("result", "is not", "SUCCESS")],
     lambda e: e["pid"] in (4, 121) and e["result"] != "SUCCESS"),
    ("rule leaves in a tree", {"OR": [["pid", "==", 4], {"NOT": ("path", "contains", "(x86)")}]},
     lambda e: e["pid"] == 4 or "(x86)" not in e["path"]),
    ("strict bound", ["pid", "less than", 121], lambda e: e["pid"] < 121),
    ("== on a text", ["path", "==", "c:\\users\\BOB"], lambda e: e["path"].lower() == "c:\\users\\bob"),
    ("time of day", ("time", "less than", _clock(10, 3600)), lambda e: e["event_index"] < 10),
    ("module tree", {"AND": [["pid", ">=", 120], ["path", "regex", "^c:"]]},
     lambda e: e["pid"] >= 120 and e["path"].lower().startswith("c:")),
    ("no filter", None, lambda e: True),
    ("no rules", [], lambda e: True),
]


@pytest.mark.parametrize("taker", list(FILTER_TAKERS))
@pytest.mark.parametrize("where, selects", [f[1:] for f in FILTER_FORMS], ids=[f[0] for f in FILTER_FORMS])
def test_every_filter_taker_takes_rules_as_well_as_trees(log, events, taker, where, selects):
    expected = [e["event_index"] for e in events if selects(e)]
    got = FILTER_TAKERS[taker](log, where, 3600)
    assert got == (len(expected) if isinstance(got, int) else expected)


@pytest.mark.parametrize(
    "where, error",
    [
        (("pid", "begins with", "1", "include"), "does not apply to the number field 'pid'"),
        (("pid", "begins with", "1"), "Operator 'begins with' not supported for 'pid'"),  # a module leaf
        (Rule("path", "is", "x", "drop"), "Unknown action: 'drop'"),
        (["pid", "~", 1], "Unknown operator: '~'"),  # neither a relation nor an operator: the module's message
        (["nope", "is", 1], "Unknown field: 'nope'"),
    ],
)
def test_filter_errors_name_the_rule_or_the_module_leaf(log, where, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        tavik.count_events(log, where)


def test_a_deep_tree_gets_the_module_error_not_a_recursion_error(log):
    tree = ["pid", "is", 4]
    for _ in range(5000):
        tree = {"NOT": tree}
    for taker in ("count_events", "to_arrow"):
        with pytest.raises(ValueError, match="nested too deeply"):
            FILTER_TAKERS[taker](log, tree, 0)


def test_module_leaves_pass_unchanged_and_times_become_filetimes():
    tree = {"AND": [["pid", "is", 4], ["path", "regex", "x"], ["Path", "is", "a.b"], ("tid", "less than", 2)]}
    assert tavik.as_filter_tree(tree) is tree
    converted = tavik.as_filter_tree({"OR": [["time", "more than", "2024-01-15 10:30"], ["pid", "is", 4]]}, tz=3600)
    assert converted == {"OR": [["time", "more than", parse_time("2024-01-15T09:30:00Z")], ["pid", "is", 4]]}
    assert tavik.as_filter_tree(("path", "is", "x", "exclude")) == {"NOT": ["path", "is", "x"]}


def test_relations_are_the_module_operators(log):
    import _tavik_core

    for op in _tavik_core.operators():
        for spelling in op["spellings"]:
            assert tavik.vocabulary.relation(spelling.upper()) == op["name"]
    for field in _tavik_core.fields():
        if field["filterable"]:
            assert tavik.vocabulary.relations(field["name"]) == tuple(field["operators"])
            for relation in field["operators"]:
                log.check_filter(rules_to_tree([(field["name"], relation, "2024-01-15" if field["name"] == "timestamp"
                                                 else "1")]), 0)