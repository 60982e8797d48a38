"""Rules whose native tree is their condition: their candidates are their hits without the exact check, and the
hits are the same as with it."""

import dataclasses
import random
import textwrap

import pytest
from test_hunt import RULES, build_log

import _tavik_core
from tavik import hunt as H
from tavik.testing import EVENT_CLASS_FILE_SYSTEM as FS
from tavik.testing import EVENT_CLASS_PROCESS as PROC
from tavik.testing import PmlWriter, write_log
from tavik.testing import details_fs as dfs
from tavik.testing import details_process as dp


def _load(tmp_path, category, detection):
    (tmp_path / "r.yml").write_text(
        f"title: r\nlogsource: {{product: windows, category: {category}}}\ndetection:\n"
        + textwrap.indent(textwrap.dedent(detection), "  "), encoding="utf-8")
    rules, report = H.load_rules([tmp_path / "r.yml"], cache=False)
    assert [s.status for s in report] == ["loaded"], report
    return rules[0]


def _without_shortcut(rules):
    return [dataclasses.replace(r, exact=False) for r in rules]


def _pairs(hits):
    return [(h.event_index, h.rule.title, h.fields) for h in hits]


@pytest.mark.parametrize("category, detection, exact", [
    # Module fields that hold the projected value, by literal relation or pattern.
    ("process_creation", "sel: {Image|endswith: '\\cmd.exe'}\ncondition: sel", True),
    ("process_creation", "sel: {ParentImage|startswith: 'C:\\Windows', ParentCommandLine: 'x'}\ncondition: sel", True),
    ("process_creation", "sel: {Image|re: '\\\\\\w+\\.exe$'}\ncondition: sel", True),
    ("process_creation", "sel: {Image|cased: 'cmd.exe'}\ncondition: not sel", True),
    ("process_creation", "sel: {ParentProcessId: 100}\ncondition: sel", True),
    ("process_creation", "sel: {ParentProcessId: '100'}\ncondition: sel", True),
    ("file_event", "sel: {IntegrityLevel: High, User|contains: 'bob'}\ncondition: sel", True),
    ("image_load", "sel: {ImageLoaded|endswith: '.dll'}\nf: {Signed: 'false'}\ncondition: sel or f", True),
    # A wildcard inside a value: loosened to its literal runs, but exact under a negation.
    ("process_creation", "sel: {Image|contains: 'a*b'}\ncondition: sel", False),
    ("process_creation", "sel: {Image|contains: 'a*b'}\ncondition: not sel", True),
    ("process_creation", "sel: {Image: 'C:?x.exe'}\ncondition: sel", False),
    # A pattern that finds an empty text: the module sees "" where the projection may have no value.
    ("process_creation", "sel: {Image|contains: ''}\ncondition: sel", False),
    ("process_creation", "sel: {Image|re: '^x*$'}\ncondition: sel", False),
    ("file_event", "sel: {Image: '*'}\ncondition: not sel", False),
    # Values the tree cannot say: fields only the projection has, numbers as text, other kinds.
    ("process_creation", "sel: {CommandLine|contains: 'x'}\ncondition: sel", False),
    ("process_creation", "sel: {IntegrityLevel: High}\ncondition: sel", False),
    ("process_creation", "sel: {ParentProcessId: '0100'}\ncondition: sel", False),
    ("process_creation", "sel: {ParentProcessId: '١٠٠'}\ncondition: sel", False),
    ("process_creation", "sel: {Image: null}\ncondition: not sel", True),
    ("file_event", "sel: {Image: null}\ncondition: not sel", True),  # or a process the table lacks: below
    ("file_event", "sel: {ProcessId: 0}\ncondition: sel", True),
    ("process_creation", "sel: {ParentProcessId: null}\ncondition: not sel", False),
    ("file_event", "sel: {Image|exists: true}\ncondition: sel", False),
    ("registry_set", "sel: {TargetObject|contains: '\\Run'}\ncondition: sel", False),
    ("network_connection", "sel: {DestinationPort: 4444}\ncondition: sel", False),
    # Fields that follow from the operation are conditions on it.
    ("registry_event", "sel: {EventType: [SetValue, deletekey]}\ncondition: sel", True),
    ("registry_set", "sel: {EventType|contains: 'Key'}\ncondition: not sel", True),
    ("network_connection", "sel: {Initiated: 'true', Protocol|startswith: 'u'}\ncondition: sel", True),
    ("network_connection", "sel: {Initiated: true}\ncondition: sel", True),
    ("network_connection", "sel: {Protocol|exists: true}\ncondition: sel", True),
])
def test_exactness_of_a_rule(tmp_path, category, detection, exact):
    assert _load(tmp_path, category, detection).exact is exact


@pytest.fixture(scope="module")
def hunted(tmp_path_factory):
    root = tmp_path_factory.mktemp("exact")
    build_log(root / "log.pml")
    for name, text in RULES.items():
        (root / f"{name}.yml").write_text(textwrap.dedent(text))
    reader = _tavik_core.VeskoReaderCore(str(root / "log.pml"))
    rules, _ = H.load_rules([root], cache=False)
    yield reader, rules
    reader.close()


def test_shortcut_keeps_the_hits_of_the_mapping_rules(hunted):
    reader, rules = hunted
    assert any(r.exact for r in rules) and not all(r.exact for r in rules)
    assert _pairs(H.hunt(reader, rules)) == _pairs(H.hunt(reader, _without_shortcut(rules)))


@pytest.mark.parametrize("category, detection", [
    ("registry_event", "sel: {EventType: [SetValue, deletekey]}\ncondition: sel"),
    ("registry_event", "sel: {EventType|endswith: 'Key'}\ncondition: not sel"),
    ("registry_event", "sel: {EventType|re: 'Value$'}\ncondition: sel"),
    ("registry_delete", "sel: {EventType: CreateKey}\ncondition: sel"),
    ("network_connection", "sel: {Initiated: true, Protocol: TCP}\ncondition: sel"),
    ("network_connection", "sel: {Initiated: 'false'}\ncondition: not sel"),
    ("network_connection", "sel: {Protocol|exists: false}\ncondition: sel"),
])
def test_fields_of_the_operation_give_the_hits_of_projecting_every_event(hunted, tmp_path, category, detection):
    reader, _ = hunted
    rule = _load(tmp_path, category, detection)
    assert rule.exact
    events = reader.read_events_batch(list(range(reader.event_count)), H.EVENT_FIELDS, 0)
    network = [e["event_index"] for e in events if e["operation"].startswith(("TCP", "UDP"))]
    for i, path in zip(network, reader.filter_paths(network)):
        events[i]["endpoints"] = path
    brute = [e["event_index"] for e in events
             if (f := H.project(rule.category, e)) is not None and H.matches(rule, f)]
    assert [h.event_index for h in H.hunt(reader, [rule])] == brute


# Texts of the random rules' log: paths and command lines in several scripts and letter cases.
IMAGES = ["C:\\Windows\\System32\\cmd.exe", "C:\\Users\\José\\ÉVIL_1.exe", "C:\\Пользователи\\привет\\x.EXE",
          "C:\\Χρήστες\\ΣΊΣΥΦΟΣ.exe", "C:\\用户\\下载\\程序.exe", "C:\\Program\u00a0Files\\a b.exe",
          "C:\\temp\\heat300\u212a.exe", "C:\\straße\\STRASSE.exe", "C:\\i\\İstanbul.exe", ""]
COMMAND_LINES = ["cmd /c echo ПРИВЕТ", "powershell -enc AAAA", "run σίσυφος", "x", "a\nb", ""]
USERS = ["HOST\\bob", "HOST\\José", "HOST\\ΑΔΜΙΝ"]
FRAGMENTS = ["cmd", "CMD.EXE", "\\", "évil", "ÉVIL_", "привет", "ПРИВЕТ\\", "σίσυφος", "ΣΊΣΥΦΟΣ", "程序", "下载\\",
             "program files", "program\u00a0files", "300k", "300\u212a", "straße", "strasse", "STRASSE", "i̇stanbul",
             "İstanbul", "istanbul", ".exe", ".EXE", "c:\\", "C:\\Users", "bob", "josé", "admin", "ΑΔΜΙΝ", "αδμιν",
             "echo", "-enc", "a", "b", "x"]
MODIFIERS = ["", "|contains", "|startswith", "|endswith", "|cased", "|contains|cased"]
REGEXES = ["\\\\\\w+\\.exe$", "(?i)^c:\\\\", "\\d", "[^\\x00-\\x7f]", "\\s", "ПРИВЕТ", "^$", "b$"]


@pytest.fixture(scope="module")
def script_log(tmp_path_factory):
    root = tmp_path_factory.mktemp("scripts")
    w = PmlWriter()
    for p, (image, command, user) in enumerate(zip(IMAGES, COMMAND_LINES * 2, USERS * 4)):
        pi = w.add_process(pid=100 + p, image_path=image, command_line=command, user=user,
                           integrity=["Medium", "High"][p % 2])
        for c, child in enumerate(IMAGES):
            w.add_event(process_index=pi, event_class=PROC, operation=dp.OP_PROCESS_CREATE,
                        details=dp.process_create(1000 + 20 * p + c, child, "child"))
            w.add_event(process_index=pi, event_class=FS, operation=dfs.OP_CREATE_FILE,
                        details=dfs.fs_detail(io=dfs.create_file_io(True, disposition=2 + c % 2), path=child,
                                              tail=dfs.create_file_tail(0x40000000)))
    write_log(root / "scripts.pml", w)
    reader = _tavik_core.VeskoReaderCore(str(root / "scripts.pml"))
    yield reader
    reader.close()


FIELDS = {"process_creation": ["Image", "ParentImage", "ParentCommandLine", "ParentUser", "ParentProcessId",
                               "IntegrityLevel"],
          "file_event": ["TargetFilename", "Image", "CommandLine", "User", "IntegrityLevel", "ProcessId"],
          "file_access": ["TargetFilename", "Image", "CommandLine", "User", "IntegrityLevel"]}


def _random_selection(rnd, category):
    field = rnd.choice(FIELDS[category])
    if field in ("ParentProcessId", "ProcessId"):
        return f"{field}: {rnd.choice(['100', '0101', 102, '1*'])!r}"
    if field == "IntegrityLevel":
        return f"{field}: {rnd.choice(['High', 'high', 'Medium', 'Hi*'])}"
    if rnd.random() < 0.2:
        return f"{field}|re: '{rnd.choice(REGEXES)}'"
    if rnd.random() < 0.1:
        return f"{field}: null"
    value = rnd.choice(FRAGMENTS)
    if rnd.random() < 0.2:
        value = rnd.choice(["*", "?"]).join([value, rnd.choice(FRAGMENTS)])
    value = value.replace("'", "''")
    return f"{field}{rnd.choice(MODIFIERS)}: '{value}'"


def _random_rule(rnd, n):
    category = rnd.choice(sorted(FIELDS))
    names = [f"s{k}" for k in range(rnd.randint(1, 3))]
    detection = "".join(f"  {name}:\n    {_random_selection(rnd, category)}\n" for name in names)
    condition = names[0]
    for name in names[1:]:
        condition = f"({condition} {rnd.choice(['and', 'or'])} {rnd.choice(['', 'not '])}{name})"
    if rnd.random() < 0.3:
        condition = f"not {condition}"
    return (f"title: random {n}\nlogsource: {{product: windows, category: {category}}}\n"
            f"detection:\n{detection}  condition: {condition}\n")


@pytest.mark.parametrize("seed", range(4))
def test_shortcut_keeps_the_hits_of_random_rules_in_every_script(script_log, tmp_path, seed):
    rnd = random.Random(seed)
    for n in range(60):
        (tmp_path / f"r{n:02d}.yml").write_text(_random_rule(rnd, n), encoding="utf-8")
    rules, report = H.load_rules([tmp_path], cache=False)
    assert len(rules) == 60, [s.reason for s in report if s.status != "loaded"]
    assert sum(r.exact for r in rules) >= 20
    hits = H.hunt(script_log, rules)
    assert _pairs(hits) == _pairs(H.hunt(script_log, _without_shortcut(rules)))
    # And every exact rule's hits are what projecting and checking every event gives.
    events = script_log.read_events_batch(list(range(script_log.event_count)), H.EVENT_FIELDS, 0)
    processes = H.ProcessInfo.of(script_log)
    for rule in rules:
        if rule.exact:
            brute = [e["event_index"] for e in events
                     if (f := H.project(rule.category, e, processes)) is not None and H.matches(rule, f)]
            assert [h.event_index for h in hits if h.rule is rule] == brute, rule.condition_text


@pytest.mark.parametrize("selection", ["Image: null", "Image: ''", "Image|re: '^$'", "User|contains: ''",
                                       "ProcessId: 0", "ProcessId: '0'", "CommandLine: '*'", "Image|endswith: 'x'"])
@pytest.mark.parametrize("negated", [False, True])
def test_event_of_a_process_the_table_lacks_is_found_as_the_matcher_finds_it(tmp_path, selection, negated):
    # Its process fields read as empty texts (PID 0), while no process condition of the module holds on it.
    w = PmlWriter()
    pi = w.add_process(pid=10, image_path="C:\\x", command_line="x", user="HOST\\bob")
    for process in (pi, 77):
        w.add_event(process_index=process, event_class=FS, operation=dfs.OP_CREATE_FILE,
                    details=dfs.fs_detail(io=dfs.create_file_io(True, disposition=2), path="C:\\a",
                                          tail=dfs.create_file_tail(0x40000000)))
    write_log(tmp_path / "log.pml", w)
    rule = _load(tmp_path, "file_event", f"sel: {{{selection}}}\ncondition: {'not ' if negated else ''}sel")
    reader = _tavik_core.VeskoReaderCore(str(tmp_path / "log.pml"))
    events = reader.read_events_batch([0, 1], H.EVENT_FIELDS, 0)
    brute = [e["event_index"] for e in events if H.matches(rule, H.project("file_event", e))]
    assert [h.event_index for h in H.hunt(reader, [rule])] == brute
    reader.close()


def test_exact_rule_whose_native_search_reached_the_match_limit_is_checked(tmp_path):
    w = PmlWriter()
    pi = w.add_process(pid=10, image_path="C:\\p.exe", command_line="p")
    # Not ASCII: on an ASCII text the native pass's prefilter decides the pattern without its search.
    for image in ("a" * 40 + "\u00e9", "b"):
        w.add_event(process_index=pi, event_class=PROC, operation=dp.OP_PROCESS_CREATE,
                    details=dp.process_create(20, image, "x"))
    write_log(tmp_path / "log.pml", w)
    rule = _load(tmp_path, "process_creation", "sel: {Image|re: '^(a+)+$'}\ncondition: not sel")
    assert rule.exact
    reader = _tavik_core.VeskoReaderCore(str(tmp_path / "log.pml"))
    limits = []
    hits = H.hunt(reader, [rule], on_limit=lambda r, index, message: limits.append(index))
    reader.close()
    # The scan took the undecided search as no match, so its tree let the event through; the matcher
    # leaves it undecided.
    assert [h.event_index for h in hits] == [1]
    assert limits == [None, 0]
