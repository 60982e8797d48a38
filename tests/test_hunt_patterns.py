"""Patterns of the hunt: the native pass and the exact check run them in one engine (the module's), with
\\w, \\d and \\s by Unicode properties and the m and s flags, under the engine's match limit."""

import json
import textwrap

import pytest
from test_cli import run_tavik

import _tavik_core
from tavik import hunt as H
from tavik.testing import EVENT_CLASS_PROCESS as PROC
from tavik.testing import PmlWriter, write_log
from tavik.testing import details_process as dp

# -- the module's Pattern ----------------------------------------------------------------------------------


@pytest.mark.parametrize("pattern, text, expected", [
    ("abc", "xxABCxx", True),                  # the filter engine's patterns: case-insensitive
    ("(?-i)abc", "xxABCxx", False),
    ("^b$", "a\nb", False),                    # $ only at the very end, ^ only at the start
    ("(?m)^b$", "a\nb\r\nc", True),
    ("a.b", "a\nb", False),
    ("(?s)a.b", "a\nb", True),
    ("\\w", "ж", False),                       # ASCII classes unless (*UCP)
    ("(*UCP)\\w", "ж", True),
    ("x", "a\udc00x", True),                   # a lone surrogate from the log is text like any other
    ("^(a+)+$", "a" * 40 + "!", None),         # the match limit: undecided, at once
])
def test_pattern_searches_like_a_filter_pattern(pattern, text, expected):
    p = _tavik_core.Pattern(pattern)
    assert p.search(text) is expected
    assert p.pattern == pattern and repr(p) == f"Pattern({pattern!r})"


def test_pattern_refusals():
    with pytest.raises(_tavik_core.PatternError, match="missing closing parenthesis"):
        _tavik_core.Pattern("(a")
    with pytest.raises(TypeError):
        _tavik_core.Pattern("a").search(b"a")


def test_pattern_keeps_counting_after_a_limit():
    p = _tavik_core.Pattern("^(a+)+$")
    assert [p.search(t) for t in ("a" * 40 + "!", "aaa", "a" * 40 + "!", "b")] == [None, True, None, False]



def test_compiled_patterns_are_shared_and_bounded():
    # Every filter of the process shares compiled patterns (a hunt compiles its rules' patterns for each log it
    # reads): a pattern outlives the filter it was first compiled for, a refusal is never kept, and beyond the
    # number kept every pattern still compiles and searches alike.
    first = _tavik_core.Pattern("ab+c")
    assert first.search("xABBCx") is True
    del first
    assert _tavik_core.Pattern("ab+c").search("xabbbcx") is True
    for _ in range(2):
        with pytest.raises(_tavik_core.PatternError, match="missing closing parenthesis"):
            _tavik_core.Pattern("(ab+c")
    patterns = [_tavik_core.Pattern(f"^k{i}=v+$") for i in range(9000)]
    assert all(p.search(f"K{i}=VV") is True and p.search(f"k{i}=") is False for i, p in enumerate(patterns))
    assert _tavik_core.Pattern("^k0=v+$").search("k0=v") is True

# -- one engine for the native pass and the exact check ----------------------------------------------------------

IMAGES = {
    "latin": "C:\\Users\\José\\évil_1.exe",
    "cyrillic": "C:\\Пользователи\\привет\\ПРИВЕТ_2.exe",
    "greek": "C:\\Χρήστες\\αρχείο\\ΣΊΣΥΦΟΣ_3.exe",
    "cjk": "C:\\用户\\下载\\程序４.exe",
    "arabic digit": "C:\\x\\٣.exe",
    "no-break space": "C:\\Program\u00a0Files\\a.exe",
    "ascii": "C:\\Windows\\System32\\cmd.exe",
}
PARENTS = {
    "crlf lines": "first line\nsecond line\r\nthird",
    "lf lines": "alpha\nbeta",
    "one line": "gamma delta",
}

# (rule selection, the images or parent command lines it must hit)
REGEXES = [
    ("Image|re: '\\\\\\w+_\\d\\.exe$'", {"latin", "cyrillic", "greek"}),
    ("Image|re: '\\\\[^\\W_\\d]+\\.exe$'", {"no-break space", "ascii"}),
    ("Image|re: '\\d\\.exe$'", {"latin", "cyrillic", "greek", "cjk", "arabic digit"}),
    ("Image|re: '\\s'", {"no-break space"}),
    ("Image|re: 'ПРИВЕТ'", {"cyrillic"}),
    ("Image|re: 'привет_'", set()),
    ("Image|re|i: 'привет_'", {"cyrillic"}),
    ("Image|re|i: 'σίσυφος'", {"greek"}),
    ("Image|re: '(?i)ÉVIL'", {"latin"}),
    ("Image|re: '^[^\\x00-\\x7f]'", set()),
    ("Image|re: '\\\\[^\\x00-\\x7f]+\\\\'", {"cyrillic", "greek", "cjk"}),
    ("ParentCommandLine|re|m: '^second line$'", {"crlf lines"}),
    ("ParentCommandLine|re: '^second line$'", set()),
    ("ParentCommandLine|re|m: '^beta'", {"lf lines"}),
    ("ParentCommandLine|re|s: 'line.second'", {"crlf lines"}),
    ("ParentCommandLine|re: 'line.second'", set()),
    ("ParentCommandLine|re|m|s: '^alpha.beta$'", {"lf lines"}),
    ("ParentCommandLine|re: '\\w+\\s\\w+$'", {"one line", "lf lines"}),
]


@pytest.fixture(scope="module")
def scripts(tmp_path_factory):
    root = tmp_path_factory.mktemp("scripts")
    w = PmlWriter()
    names = {}
    for p, (parent, command) in enumerate(PARENTS.items()):
        pi = w.add_process(pid=500 + p, image_path="C:\\p.exe", command_line=command)
        for c, (image_name, image) in enumerate(IMAGES.items()):
            i = w.add_event(process_index=pi, event_class=PROC, operation=dp.OP_PROCESS_CREATE,
                            details=dp.process_create(1000 + 10 * p + c, image, "x"))
            names[i] = (parent, image_name)
    write_log(root / "scripts.pml", w)
    rules_dir = root / "rules"
    rules_dir.mkdir()
    for n, (selection, _) in enumerate(REGEXES):
        (rules_dir / f"r{n:02d}.yml").write_text(
            f"title: r{n:02d}\nlogsource: {{product: windows, category: process_creation}}\n"
            f"detection:\n  sel:\n    {selection}\n  condition: sel\n")
    reader = _tavik_core.VeskoReaderCore(str(root / "scripts.pml"))
    rules, report = H.load_rules([rules_dir], cache=False)
    assert [s.status for s in report] == ["loaded"] * len(REGEXES), report
    yield reader, rules, names
    reader.close()


@pytest.mark.parametrize("n", range(len(REGEXES)), ids=[s for s, _ in REGEXES])
def test_native_pass_and_exact_check_agree_on_every_script(scripts, n):
    reader, rules, names = scripts
    rule = rules[n]
    selection, expected = REGEXES[n]
    native = reader.filter_events_multi([rule.tree], 0)[0]
    hits = [h.event_index for h in H.hunt(reader, [rule])]
    processes = H.ProcessInfo.of(reader)
    events = reader.read_events_batch(list(range(reader.event_count)), H.EVENT_FIELDS, 0)
    brute = [e["event_index"] for e in events if H.matches(rule, H.project("process_creation", e, processes))]
    assert native == hits == brute
    column = 0 if selection.startswith("Parent") else 1
    assert {names[i][column] for i in hits} == expected
    if column == 1:  # every parent's creation of a matching image
        assert len(hits) == len(PARENTS) * len(expected)


# Literal modifiers with texts in several scripts: the native pass finds (folded as the engine's caseless
# mode folds) exactly what the exact check accepts, on the image path and on the command line, which the
# native pass reads from the decoded detail.
COMMAND_LINES = {
    "latin": "C:\\Users\\José\\ÉVIL.exe --Über",
    "cyrillic": "cmd /c echo ПРИВЕТ мир",
    "greek": "run ΣΊΣΥΦΟΣ",
    "cjk": "程序 --用户 下载",
    "kelvin": "heat 300\u212a",
    "ascii": "powershell -enc AAAA",
}

# (rule selection, the events it must hit: image names of IMAGES, or command lines of COMMAND_LINES)
LITERALS = [
    ("Image|contains: 'привет'", {"cyrillic"}),
    ("Image|contains: 'ПРИВЕТ_2'", {"cyrillic"}),
    ("Image|contains: 'évil'", {"latin"}),
    ("Image|endswith: 'ÉVIL_1.EXE'", {"latin"}),
    ("Image|endswith: 'σίσυφος_3.exe'", {"greek"}),
    ("Image|startswith: 'c:\\пользователи\\'", {"cyrillic"}),
    ("Image|contains: '\\用户\\'", {"cjk"}),
    ("Image: 'c:\\program\u00a0files\\A.EXE'", {"no-break space"}),
    ("Image|contains: 'program files'", set()),  # a no-break space is not a space
    ("CommandLine|contains: 'привет'", {"cyrillic"}),
    ("CommandLine|contains: 'évil.exe'", {"latin"}),
    ("CommandLine|endswith: '--über'", {"latin"}),
    ("CommandLine|endswith: 'σίσυφοσ'", {"greek"}),
    ("CommandLine|startswith: 'RUN σ'", {"greek"}),
    ("CommandLine: 'CMD /C ECHO привет МИР'", {"cyrillic"}),
    ("CommandLine|contains: '--用户'", {"cjk"}),
    ("CommandLine|endswith: '300k'", {"kelvin"}),
    ("CommandLine|contains: 'ue'", set()),  # no folding of Ü to ue
    ("CommandLine|contains|all: ['ПРИВЕТ', 'МИР']", {"cyrillic"}),
]


@pytest.fixture(scope="module")
def literal_scripts(tmp_path_factory):
    root = tmp_path_factory.mktemp("literals")
    w = PmlWriter()
    pi = w.add_process(pid=600, image_path="C:\\p.exe", command_line="p")
    names = {}
    for c, (image_name, image) in enumerate(IMAGES.items()):
        names[w.add_event(process_index=pi, event_class=PROC, operation=dp.OP_PROCESS_CREATE,
                          details=dp.process_create(2000 + c, image, "x"))] = image_name
    for c, (line_name, line) in enumerate(COMMAND_LINES.items()):
        names[w.add_event(process_index=pi, event_class=PROC, operation=dp.OP_PROCESS_CREATE,
                          details=dp.process_create(3000 + c, "C:\\x.exe", line))] = line_name
    write_log(root / "literals.pml", w)
    rules_dir = root / "rules"
    rules_dir.mkdir()
    for n, (selection, _) in enumerate(LITERALS):
        (rules_dir / f"l{n:02d}.yml").write_text(
            f"title: l{n:02d}\nlogsource: {{product: windows, category: process_creation}}\n"
            f"detection:\n  sel:\n    {selection}\n  condition: sel\n", encoding="utf-8")
    reader = _tavik_core.VeskoReaderCore(str(root / "literals.pml"))
    rules, report = H.load_rules([rules_dir], cache=False)
    assert [s.status for s in report] == ["loaded"] * len(LITERALS), report
    yield reader, rules, names
    reader.close()


@pytest.mark.parametrize("n", range(len(LITERALS)), ids=[s for s, _ in LITERALS])
def test_native_pass_finds_literals_in_every_script_as_the_exact_check(literal_scripts, n):
    reader, rules, names = literal_scripts
    rule = rules[n]
    native = reader.filter_events_multi([rule.tree], 0)[0]
    hits = [h.event_index for h in H.hunt(reader, [rule])]
    processes = H.ProcessInfo.of(reader)
    events = reader.read_events_batch(list(range(reader.event_count)), H.EVENT_FIELDS, 0)
    brute = [e["event_index"] for e in events if H.matches(rule, H.project("process_creation", e, processes))]
    assert hits == brute
    assert set(brute) <= set(native)  # the native pass may keep more, never less
    assert {names[i] for i in hits} == LITERALS[n][1]


# -- the match limit -------------------------------------------------------------------------------------------

RUNAWAY = """
    title: {title}
    logsource: {{product: windows, category: process_creation}}
    detection:
      sel:
        {field}|re: '^(a+)+$'
      condition: sel
    """
PLAIN = """
    title: plain
    logsource: {product: windows, category: process_creation}
    detection:
      sel:
        CommandLine|contains: 'aaaa'
      condition: sel
    """


@pytest.fixture(scope="module")
def runaway(tmp_path_factory):
    root = tmp_path_factory.mktemp("runaway")
    w = PmlWriter()
    pi = w.add_process(pid=10, image_path="C:\\p.exe", command_line="p")
    # The image is not ASCII, so that the native pass runs the pattern itself (on an ASCII text its prefilter
    # rules the pattern out at once).
    for n in range(3):
        w.add_event(process_index=pi, event_class=PROC, operation=dp.OP_PROCESS_CREATE,
                    details=dp.process_create(20 + n, "a" * 40 + "\u00e9", "a" * 40 + "!"))
    write_log(root / "runaway.pml", w)
    rules_dir = root / "rules"
    rules_dir.mkdir()
    (rules_dir / "exact.yml").write_text(textwrap.dedent(RUNAWAY.format(title="exact check", field="CommandLine")))
    (rules_dir / "native.yml").write_text(textwrap.dedent(RUNAWAY.format(title="native pass", field="Image")))
    (rules_dir / "plain.yml").write_text(textwrap.dedent(PLAIN))
    return root


def test_runaway_pattern_is_reported_for_its_rule_and_events_and_the_hunt_goes_on(runaway):
    reader = _tavik_core.VeskoReaderCore(str(runaway / "runaway.pml"))
    rules, _ = H.load_rules([runaway / "rules"], cache=False)
    limits = []
    hits = H.hunt(reader, rules, on_limit=lambda rule, index, message: limits.append((rule.title, index, message)))
    reader.close()
    assert [(h.rule.title, h.event_index) for h in hits] == [("plain", 0), ("plain", 1), ("plain", 2)]
    assert sorted((t, i) for t, i, _ in limits) == [("exact check", 0), ("exact check", 1), ("exact check", 2),
                                                    ("native pass", None)]
    native = next(m for t, _, m in limits if t == "native pass")
    assert native.startswith("Regular expression '(*UCP)(?-i)^(a+)+$' reached the matching limit on 3 events")


def test_runaway_pattern_on_the_command_line_is_a_warning(runaway):
    p = run_tavik("hunt", runaway / "runaway.pml", "-r", runaway / "rules", "--format", "jsonl", "--report")
    assert p.returncode == 0, p.stderr
    assert [json.loads(line)["rule"] for line in p.stdout.splitlines()] == ["plain"] * 3
    warnings = [line for line in p.stderr.splitlines() if line.startswith("tavik: warning:")]
    assert any("exact check" in w and "event(s) 0, 1, 2" in w for w in warnings), warnings
    assert any("native pass" in w and "matching limit on 3 events" in w for w in warnings), warnings
    assert any("exact check" in line and "3 undecided" in line for line in p.stderr.splitlines())


def test_limit_of_the_restricting_tree_reaches_the_caller_as_the_modules_warning(runaway):
    reader = _tavik_core.VeskoReaderCore(str(runaway / "runaway.pml"))
    rules, _ = H.load_rules([runaway / "rules" / "plain.yml"], cache=False)
    limits = []
    with pytest.warns(_tavik_core.RegexLimitWarning, match=r"'\^\(a\+\)\+\$' reached the matching limit"):
        hits = H.hunt(reader, rules, restrict=["path", "regex", "^(a+)+$"],
                      on_limit=lambda *args: limits.append(args))
    reader.close()
    assert hits == [] and limits == []
