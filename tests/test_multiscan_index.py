"""The multi-tree scan answers literal relations from one automaton per text field and skips trees none of
whose required literals occurs; its results must equal one `filter_events` call per tree, and a literal
relation must select what the pattern engine's caseless search for the same text selects."""

import random
import warnings
from contextlib import closing

import pytest

import _tavik_core
from tavik.testing import EVENT_CLASS_FILE_SYSTEM as FS
from tavik.testing import EVENT_CLASS_PROCESS as PROC
from tavik.testing import EVENT_CLASS_REGISTRY as REG
from tavik.testing import PmlWriter, write_log
from tavik.testing import details_fs as dfs
from tavik.testing import details_process as dp
from tavik.testing import details_registry as dr

# Text pieces the events are made of: words the conditions look for, in several cases, and characters where
# byte-wise case folding and Unicode folding differ (KELVIN SIGN, LONG S, dotted and dotless I, final sigma),
# other non-ASCII letters, and a lone surrogate (its bytes are not UTF-8).
WORDS = ["cmd", "CMD", "Cmd", "exe", ".exe", ".EXE", "\\", "temp", "TEMP", "run", "Run", "a", "aa", "ab", "ba",
         "x", "k", "s", "\u212a", "\u017f", "\u0130", "\u0131", "\u00e9", "\u00c9", "\ud800", "0", "12", "-enc",
         "http://", " ", "\"", "data", "\"Data\":", "\u03a3", "\u03c2", "\u041f\u0420\u0418", "\u043f\u0440\u0438"]


def _text(rnd, lo=0, hi=8):
    return "".join(rnd.choice(WORDS) for _ in range(rnd.randint(lo, hi)))


def _utf16z(text):
    return (text + "\0").encode("utf-16le", "surrogatepass")


def _build(path, seed, n=400):
    rnd = random.Random(seed)
    w = PmlWriter()
    procs = [w.add_process(pid=100 + i, image_path="C:\\" + _text(rnd, 1, 4), command_line=_text(rnd))
             for i in range(3)]
    for _ in range(n):
        kind = rnd.randrange(4)
        pi = rnd.choice(procs)
        if kind == 0:
            w.add_event(process_index=pi, event_class=PROC, operation=dp.OP_PROCESS_CREATE,
                        details=dp.process_create(rnd.randint(1, 9999), _text(rnd, 0, 6), _text(rnd, 0, 10)))
        elif kind == 1:
            data = _utf16z(_text(rnd)) if rnd.random() < 0.8 else rnd.randbytes(4)
            w.add_event(process_index=pi, event_class=REG, operation=dr.OP_REG_SET_VALUE,
                        details=dr.set_value("\\REGISTRY\\MACHINE\\" + _text(rnd, 0, 5),
                                             dr.REG_SZ if len(data) != 4 else dr.REG_DWORD, data),
                        result=rnd.choice([0, 0, 0xC0000022]))
        elif kind == 2:
            w.add_event(process_index=pi, event_class=FS, operation=dfs.OP_CREATE_FILE,
                        details=dfs.fs_detail(path=_text(rnd, 0, 6)))
        else:
            w.add_event(process_index=pi, event_class=PROC, operation=dp.OP_LOAD_IMAGE,
                        details=dp.load_image(8, 0x1000, 0x1000, _text(rnd, 0, 6)))
    return write_log(path, w)


LITERALS = ["cmd", "exe", ".exe", "\\temp", "run", "a", "ab", "ba", "aa", "k", "s", "ks", "-enc", "http://", "12",
            "\"data\":", "data", "\\", "x\\k", "\u00e9", "zz", "\u212a", "\u017fs", "\u00c9x", "\u0130", "i",
            "\u03c3", "\u043f\u0440\u0438", "cmd.exe", ""]
RELATIONS = ["is", "is not", "begins with", "ends with", "contains", "excludes"]


def _escape(lit):
    return "".join("\\" + c if c in "\\^$.|?*+()[]{}/" else c for c in lit)


def _branch(rnd):
    pieces = [_escape(rnd.choice(LITERALS)) for _ in range(rnd.choice([1, 1, 1, 2, 3]))]
    return ("^" if rnd.random() < 0.25 else "") + "[\\s\\S]*".join(pieces) + ("$" if rnd.random() < 0.3 else "")


def _pattern(rnd):
    shape = rnd.random()
    if shape < 0.25:
        return rnd.choice(LITERALS).replace("\\", "x")  # a plain substring (no pattern syntax)
    if shape < 0.85:
        branches = [_branch(rnd) for _ in range(rnd.randint(1, 4))]
        if len(branches) == 1:
            return branches[0]
        return "|".join(f"(?:{b})" if rnd.random() < 0.8 else b for b in branches)
    # real patterns, kept by the pattern engine
    return rnd.choice(["k.s", "[0-9]+", "^c", "e$", "(?:cmd|run)\\.", "\\\\[a-z]+\\.exe$", "\u212a", "\u00c9"])


PROCESS_FIELDS = ["image_path", "command_line", "process_name"]


def _leaf(rnd, process_share=0.0):
    field = rnd.choice(["path", "path", "detail", "detail", "detail_text", "detail_text", "operation", "category",
                        "result"])
    if rnd.random() < process_share:  # a condition the compiler answers per process
        field = rnd.choice(PROCESS_FIELDS)
    if rnd.random() < 0.3:
        return [field, "regex", _pattern(rnd)]
    value = rnd.choice(LITERALS)
    if rnd.random() < 0.3:
        value = value.upper()
    return [field, rnd.choice(RELATIONS), value]


def _as_pattern(tree):
    """The tree with each literal relation written as the caseless pattern that selects the same events."""
    if isinstance(tree, dict):
        [(key, value)] = tree.items()
        return {key: _as_pattern(value) if key == "NOT" else [_as_pattern(c) for c in value]}
    field, relation, value = tree
    if relation not in RELATIONS:
        return tree
    text = _escape(value)
    pattern = {"is": f"^{text}$", "is not": f"^{text}$", "begins with": f"^{text}", "ends with": f"{text}$",
               "contains": text, "excludes": text}[relation]
    leaf = [field, "regex", pattern]
    return {"NOT": leaf} if relation in ("is not", "excludes") else leaf


def _node(rnd, depth=0, process_share=0.0):
    r = rnd.random()
    if depth >= 3 or r < 0.45:
        return _leaf(rnd, process_share)
    if r < 0.6:
        return {"NOT": _node(rnd, depth + 1, process_share)}
    return {"AND" if r < 0.8 else "OR": [_node(rnd, depth + 1, process_share) for _ in range(rnd.randint(2, 3))]}


def _op(event_class, operation):
    return {"AND": [["event_class", "==", event_class], ["operation", "is", operation]]}


# Scopes the pass indexes trees by: a class, a class and operation, several operations of one class or of
# several, and ones it cannot index (a negated operation, an operation beside a comparison in an OR).
SCOPES = [
    None, ["event_class", "==", "Process"], ["event_class", "==", "Registry"], _op("File System", "CreateFile"),
    {"AND": [["event_class", "==", "Process"],
             {"OR": [["operation", "is", "Process Create"], ["operation", "is", "Load Image"]]}]},
    {"OR": [_op("File System", "CreateFile"), _op("Registry", "RegSetValue")]},
    {"OR": [_op("Process", "Load Image"), ["event_class", "==", "Registry"]]},
    {"AND": [["event_class", "==", "Process"], {"NOT": ["operation", "is", "Load Image"]}]},
    {"OR": [_op("Process", "Process Create"), ["pid", ">", 100]]},
    {"AND": [_op("Registry", "RegSetValue"), ["event_class", "==", "Process"]]},
]


def _tree(rnd, process_share=0.0):
    scope = rnd.choice(SCOPES)
    body = _node(rnd, 0, process_share)
    return body if scope is None else {"AND": [scope, body]}


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
@pytest.mark.parametrize("threads", [1, 2])
def test_indexed_pass_equals_one_scan_per_tree(tmp_path, seed, threads):
    path = _build(tmp_path / "log.pml", seed)
    rnd = random.Random(1000 + seed)
    trees = [_tree(rnd) for _ in range(150)]
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log, warnings.catch_warnings():
        warnings.simplefilter("error")  # no search may reach the engine's limits on these short texts
        expected = [log.filter_events(t, 0, 1) for t in trees]
        got = log.filter_events_multi(trees, 0, threads)
    assert sum(map(len, expected)) > 0
    for tree, want, have in zip(trees, expected, got):
        assert have == want, tree


@pytest.mark.parametrize("seed", [7, 8, 9])
def test_trees_narrowed_to_processes_equal_one_scan_per_tree(tmp_path, seed):
    # The pass skips a tree for the events of processes its process conditions rule out.
    path = _build(tmp_path / "log.pml", seed)
    rnd = random.Random(2000 + seed)
    trees = [_tree(rnd, process_share=0.5) for _ in range(150)]
    trees += [{"AND": [_leaf(rnd, 1.0), _node(rnd)]} for _ in range(30)]
    trees += [{"OR": [_leaf(rnd, 1.0), _leaf(rnd, 1.0)]} for _ in range(20)]
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log, warnings.catch_warnings():
        warnings.simplefilter("error")
        expected = [log.filter_events(t, 0, 1) for t in trees]
        got = log.filter_events_multi(trees, 0, 2)
    assert sum(map(len, expected)) > 0 and sum(not e for e in expected) > 0
    for tree, want, have in zip(trees, expected, got):
        assert have == want, tree


@pytest.mark.parametrize("seed", [5, 6])
def test_literal_relations_select_what_the_caseless_pattern_selects(tmp_path, seed):
    path = _build(tmp_path / "log.pml", seed)
    rnd = random.Random(2000 + seed)
    trees = [_tree(rnd) for _ in range(100)]
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log, warnings.catch_warnings():
        warnings.simplefilter("error")
        by_pattern = [log.filter_events(_as_pattern(t), 0) for t in trees]
        assert [log.filter_events(t, 0) for t in trees] == by_pattern
        assert log.filter_events_multi(trees, 0) == by_pattern


@pytest.mark.parametrize("pattern", [
    "\u212aS",                        # non-ASCII pattern characters stay with the pattern engine
    "ks$|(?:^\u017f)",
    "k[\\s\\S]*s",                    # texts with KELVIN SIGN / LONG S are decided by the engine
    "^\\\"data\\\":$",
    "(?:a)|b|(?:^c$)",
    "a|",                             # an empty branch
    "(?:a)b",                         # a group followed by more
    "\\x41",                          # an escape sequence, not a literal
])
def test_pattern_shapes(tmp_path, pattern):
    path = _build(tmp_path / "log.pml", 7, 200)
    trees = [["path", "regex", pattern], ["detail", "regex", pattern], {"NOT": ["path", "regex", pattern]}]
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log:
        expected = [log.filter_events(t, 0) for t in trees]
        assert log.filter_events_multi(trees, 0) == expected


def test_many_literals_beyond_the_index_bound(tmp_path):
    # Literals of one field whose automaton would exceed the table bound: their relations are evaluated one by one.
    path = _build(tmp_path / "log.pml", 8, 200)
    rnd = random.Random(8)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_-"
    trees = []
    for k in range(45):
        words = ["".join(rnd.choice(alphabet) for _ in range(60)) for _ in range(100)]
        trees.append({"OR": [["path", "contains", w] for w in words + ["cmd" if k % 2 else "run"]]})
    trees.append({"AND": [["detail", "contains", "exe"], ["path", "contains", "\\temp"]]})
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log:
        expected = [log.filter_events(t, 0) for t in trees]
        assert expected[0] and expected[1]
        assert log.filter_events_multi(trees, 0) == expected


def test_a_literal_relation_finds_what_the_pattern_engine_gives_up_on(tmp_path):
    # A far-back occurrence after a long text reaches the engine's backtracking limit (reported, and counted
    # as no match) in either scan; a literal relation decides it.
    w = PmlWriter()
    pi = w.add_process(pid=1, image_path="C:\\x.exe")
    w.add_event(process_index=pi, event_class=REG, operation=dr.OP_REG_SET_VALUE,
                details=dr.set_value("\\REGISTRY\\MACHINE\\x", dr.REG_SZ, _utf16z("ab" + "a" * 20000)))
    path = write_log(tmp_path / "log.pml", w)
    tree = ["detail", "regex", '"Data":[\\s\\S]*ab']
    literal = ["detail", "contains", "ab"]
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log:
        with pytest.warns(_tavik_core.RegexLimitWarning):
            assert log.filter_events(tree, 0) == []
        with pytest.warns(_tavik_core.RegexLimitWarning):
            assert log.filter_events_multi([tree], 0) == [[]]
        assert log.filter_events(literal, 0) == [0]
        assert log.filter_events_multi([literal], 0) == [[0]]


# Patterns the pass may hand to its prefilter, in syntax where pattern engines read a pattern differently:
# anchors beside line ends, '.' beside CR and LF, whitespace and word classes over every ASCII character,
# empty classes, braces that open no quantifier, inline options, escapes of other dialects, back-references,
# lookaround and verbs. A tree made of patterns alone is evaluated only where the prefilter says one may match.
PATTERN_PIECES = ["a$", "^a", "a\\s", "\\S", "\\w\\W", "\\d", "\\D", "\\bab", "a\\B", ".", "a.b", "[]a]",
                  "[^]a]", "a{,3}b", "a{2}", "a{1,}", "x{y", "(?i)AB", "(?-i)ab", "(?-i:AB)", "(?m)^b", "(?s)a.b",
                  "\\x41", "\\u0041", "\\x{41}", "\\v", "\\h", "\\t", "(a)\\1", "(?=b)", "(?<=a)b", "(*UCP)\\w",
                  "(*UTF)a", "(*CR)a", "a++", "[[:alpha:]]", "[\\w-]", "\\Qa.b\\E", "[a-c]{2,3}", "a|\\n",
                  "\\r", "\\f", "b\\z", "\\Ab", "a\\Z", "[\\s]", "x*?", "(?:ab)+$", "\\.exe$", "\\\\[a-f0-9]{2}\\."]
TEXT_PIECES = ["a", "A", "b", "B", "ab", "AB", "\n", "\r", "\r\n", "\t", "\x0b", "\x0c", " ", "x{y", "a{,3}b",
               "]a]", "\\", ".exe", "\\0f.", "_", "-", "1", "\u00a0", "\u212a", "\u00e9", "\ud800", "x", "\x01", "\x7f"]


def _pattern_log(path, rnd):
    w = PmlWriter()
    pi = w.add_process(pid=1, image_path="C:\\x.exe")
    texts = ["".join(rnd.choice(TEXT_PIECES) for _ in range(rnd.randint(0, 5))) for _ in range(300)]
    texts += [chr(c) for c in range(1, 128)] + ["a" + chr(c) + "b" for c in range(1, 128)]
    for text in texts:
        w.add_event(process_index=pi, event_class=FS, operation=dfs.OP_CREATE_FILE, details=dfs.fs_detail(path=text))
        w.add_event(process_index=pi, event_class=REG, operation=dr.OP_REG_SET_VALUE,
                    details=dr.set_value("\\REGISTRY\\MACHINE\\x", dr.REG_SZ, _utf16z(text)))
    return write_log(path, w)


@pytest.mark.parametrize("seed", [11, 12])
def test_trees_of_patterns_alone_equal_one_scan_per_tree(tmp_path, seed):
    rnd = random.Random(seed)
    path = _pattern_log(tmp_path / "log.pml", rnd)
    trees = []
    for piece in PATTERN_PIECES:
        for field in ("path", "detail", "detail_text"):
            trees.append([field, "regex", piece])
    for _ in range(120):
        pattern = "".join(rnd.choice(PATTERN_PIECES) for _ in range(rnd.randint(1, 3)))
        if rnd.random() < 0.3:
            pattern += "|" + rnd.choice(PATTERN_PIECES)
        leaf = [rnd.choice(["path", "detail", "detail_text"]), "regex", pattern]
        trees.append(rnd.choice([leaf, {"NOT": leaf}, {"AND": [_op("File System", "CreateFile"), leaf]},
                                 {"OR": [leaf, ["path", "regex", rnd.choice(PATTERN_PIECES)]]}]))
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log:
        usable = []
        for tree in trees:
            try:
                log.check_filter(tree, 0)
                usable.append(tree)
            except (ValueError, _tavik_core.TavikError):
                pass  # a pattern the engine refuses
        expected = [log.filter_events(t, 0, 1) for t in usable]
        for threads in (1, 2):
            got = log.filter_events_multi(usable, 0, threads)
            for tree, want, have in zip(usable, expected, got):
                assert have == want, tree
    assert len(usable) > 150 and sum(map(len, expected)) > 0


def test_a_pattern_the_prefilter_rules_out_is_decided_without_its_search(tmp_path):
    # One scan runs the runaway pattern and reports the search it gave up; the pass's prefilter knows the ASCII
    # text cannot match. A text that is not ASCII is left to the engine, which gives up as before.
    w = PmlWriter()
    pi = w.add_process(pid=1, image_path="C:\\x.exe")
    for text in ("a" * 40 + "!", "a" * 40 + "\u00e9"):
        w.add_event(process_index=pi, event_class=FS, operation=dfs.OP_CREATE_FILE, details=dfs.fs_detail(path=text))
    path = write_log(tmp_path / "log.pml", w)
    tree = ["path", "regex", "^(a+)+$"]
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log:
        with pytest.warns(_tavik_core.RegexLimitWarning, match="on 2 events"):
            assert log.filter_events(tree, 0) == []
        with pytest.warns(_tavik_core.RegexLimitWarning, match="on 1 event"):
            assert log.filter_events_multi([tree], 0) == [[]]


def test_patterns_beyond_the_prefilter_bounds_are_searched_for_themselves(tmp_path):
    # Past the bounds on the count and total length of a field's prefiltered patterns, the rest run one by one.
    path = _build(tmp_path / "log.pml", 9, 200)
    trees = [["path", "regex", f"q{k:04d}{'z' * 600}|{_escape(LITERALS[k % 20])}"] for k in range(300)]
    with closing(_tavik_core.VeskoReaderCore(str(path))) as log:
        expected = [log.filter_events(t, 0) for t in trees]
        assert sum(map(bool, expected)) > 100
        assert log.filter_events_multi(trees, 0, 2) == expected
