"""Sigma rule files to parsed rules: detections read as pySigma reads them, conditions parsed as pySigma
parses them, and every file accounted for (loaded, or skipped with the kind of reason)."""

import textwrap

import pytest
from test_cli import run_tavik
import yaml

from tavik import hunt as H
from tavik.hunt import convert as C

# Detections (YAML) whose reading here must give what pySigma gives.
DETECTIONS = {
    "escapes and wildcards": r"""
        sel:
          Image|endswith: ['\cmd.exe', 'a\*b', 'x\\y', 'q?z', 'trail\', '\\\*', 'two**stars']
        condition: sel
        """,
    "contains all and empty": r"""
        sel:
          CommandLine|contains|all: ['-nop', 'hidden', '']
          Image|startswith: '*already'
          ParentImage|endswith: 'already*'
        condition: sel
        """,
    "scalars": r"""
        sel:
          ProcessId: 4688
          Initiated: true
          Company: null
          Description: []
          IntegrityLevel: 1.5
        condition: sel
        """,
    "regular expressions": r"""
        sel:
          CommandLine|re|i|m: '^a.*b$'
          Image|re: '\\\w+\.exe'
          ParentCommandLine|re|s: 'x.y'
          User|re: ['a|b', '(c)']
        condition: sel
        """,
    "cidr exists cased": r"""
        sel:
          DestinationIp|cidr: ['10.0.0.0/8', 'fe80::/10']
          Hashes|exists: false
          CommandLine|cased|contains: 'Foo'
        condition: sel
        """,
    "windash": r"""
        sel:
          CommandLine|windash|contains: ['-enc ', ' /c ', '-a -b -c', 'no-dash-inside', '/x*/y']
        sel2:
          CommandLine|contains|windash|all: [' -w ', ' -ep ']
        condition: sel or sel2
        """,
    "base64 and wide": r"""
        sel:
          CommandLine|base64offset|contains: ['IEX', 'http', 'привет', 'ab']
          ParentCommandLine|wide|base64offset|contains: 'cmd'
          Image|base64|contains: 'x'
        condition: sel
        """,
    "lists of maps and keywords": r"""
        sel:
          - Image|endswith: '\a.exe'
            CommandLine|contains: 'x'
          - ParentImage: 'z'
          - - Image: 'nested'
        kw: [one, two]
        condition: sel
        """,
}


def _doc(detection: str, category: str = "process_creation") -> dict:
    return yaml.safe_load(f"title: t\nlogsource: {{product: windows, category: {category}}}\ndetection:\n"
                          + textwrap.indent(textwrap.dedent(detection), "  "))


@pytest.mark.parametrize("name", sorted(DETECTIONS))
def test_detections_read_here_equal_what_pysigma_reads(name):
    doc = _doc(DETECTIONS[name])
    fast, = C.parsed_rules([doc])
    slow, = C.parsed_rules([doc], by_pysigma=True)
    assert not isinstance(fast[2], C.Skip), fast[2]
    assert fast[2].condition == slow[2].condition


@pytest.mark.parametrize("detection", [
    "sel: {CommandLine|windash|contains: '-a -b -c -d'}",     # more dashes than windash expands
    "sel: {CommandLine|base64offset|contains: 'a*b'}",        # a wildcard cannot be encoded
    "sel: {CommandLine|wide: 'é'}",                           # wide takes ASCII only
    "sel: {DestinationIp|cidr: '10.0.0.1/8'}",                # host bits set
    "sel: {Image|nosuchmodifier: x}",
    "sel: {Image|contains: 5}",                               # a string modifier on a number
])
def test_detections_pysigma_refuses_are_invalid_rules(detection):
    (_, _, skip), = C.parsed_rules([_doc(detection + "\ncondition: sel")])
    assert isinstance(skip, C.Skip) and skip.kind == C.INVALID


def _pysigma_condition(doc: dict) -> object:
    """pySigma's own parse of the rule's condition, in the form of parsed rules."""
    from sigma.conditions import (ConditionAND, ConditionFieldEqualsValueExpression, ConditionNOT, ConditionOR,
                                  ConditionValueExpression)
    from sigma.rule import SigmaRule

    def convert(node):
        if isinstance(node, ConditionAND):
            return ["and", [convert(a) for a in node.args]]
        if isinstance(node, ConditionOR):
            return ["or", [convert(a) for a in node.args]]
        if isinstance(node, ConditionNOT):
            return ["not", convert(node.args[0])]
        if isinstance(node, ConditionValueExpression):
            return ["kw"]
        assert isinstance(node, ConditionFieldEqualsValueExpression)
        forms = [["eq", node.field, v] for v in C._value_from_pysigma(node.field, node.value)]
        return forms[0] if len(forms) == 1 else ["or", forms]

    trees = [convert(c.parse()) for c in SigmaRule.from_dict(doc).detection.parsed_condition]
    return trees[0] if len(trees) == 1 else ["or", trees]


CONDITIONS = [
    "sel_a",
    "sel_a and sel_b or sel_c",
    "sel_a or sel_b and sel_c",
    "sel_a and (sel_b or sel_c)",
    "not sel_a and sel_b",
    "not (sel_a or sel_b)",
    "sel_a or not not sel_b",
    "1 of sel_*",
    "any of sel_*",
    "all of sel_* and not 1 of filter_*",
    "1 of them",
    "all of them",
    "1 of _priv*",
    "sel_a and _private",
    "((sel_a))",
    ["sel_a", "sel_b and filter_x"],
]


@pytest.mark.parametrize("condition", CONDITIONS, ids=str)
def test_conditions_parse_as_pysigma_parses_them(condition):
    detection = {"sel_a": {"Image": "a"}, "sel_b": {"Image": "b"}, "sel_c": {"Image": "c"},
                 "filter_x": {"User": "x"}, "_private": {"User": "p"}, "condition": condition}
    doc = {"title": "t", "logsource": {"product": "windows", "category": "process_creation"}, "detection": detection}
    (_, _, parsed), = C.parsed_rules([doc])
    assert parsed.condition == _pysigma_condition(doc)


@pytest.mark.parametrize("condition, reason", [
    ("sel and missing", "not defined"),
    ("1 of nothing*", "doesn't match any detection"),
    ("sel and", "missing operand"),
    ("(sel", "missing ')'"),
    ("sel | count() > 5", "pipe"),
    ("sel % x", "unexpected"),
])
def test_conditions_that_do_not_parse_are_invalid_rules(condition, reason):
    doc = {"title": "t", "logsource": {"product": "windows", "category": "process_creation"},
           "detection": {"sel": {"Image": "a"}, "condition": condition}}
    (_, _, skip), = C.parsed_rules([doc])
    assert isinstance(skip, C.Skip) and skip.kind == C.INVALID and reason in skip.reason


# -- nesting and expansion bounds ------------------------------------------------------------------------------

DEEP = {
    "parentheses": "(" * 40 + "sel" + ")" * 40,
    "nots": "not " * 500 + "sel",
    "mixed": "sel and (" * 40 + "sel" + ")" * 40,
}


@pytest.mark.parametrize("kind", sorted(DEEP))
def test_deeply_nested_condition_skips_its_rule_with_one_line_and_the_others_load(tmp_path, kind):
    (tmp_path / "deep.yml").write_text("title: deep\nlogsource: {product: windows, category: process_creation}\n"
                                       f"detection:\n  sel: {{Image: a}}\n  condition: {DEEP[kind]}\n")
    (tmp_path / "good.yml").write_text("title: good\nlogsource: {product: windows, category: process_creation}\n"
                                       "detection:\n  sel: {Image: a}\n  condition: sel\n")
    rules, report = H.load_rules([tmp_path], cache=False)
    assert [r.title for r in rules] == ["good"]
    deep = next(s for s in report if s.title == "deep")
    assert deep.status == "skipped" and deep.kind == C.TOO_DEEP and "32" in deep.reason


@pytest.mark.parametrize("condition, loads", [
    ("(" * 31 + "sel" + ")" * 31, True),
    ("(" * 30 + "not sel" + ")" * 30, True),
    ("(" * 32 + "sel" + ")" * 32, False),
    ("(" * 31 + "not sel" + ")" * 31, False),
], ids=["31 parentheses", "30 and a not", "32 parentheses", "31 and a not"])
def test_condition_nesting_bound(condition, loads):
    doc = {"title": "t", "logsource": {"product": "windows", "category": "process_creation"},
           "detection": {"sel": {"Image": "a"}, "condition": condition}}
    (_, _, parsed), = C.parsed_rules([doc])
    assert isinstance(parsed, C.ParsedRule) == loads


def test_deep_rule_on_the_command_line_is_one_line_not_a_traceback(tmp_path, demo_log):
    (tmp_path / "deep.yml").write_text("title: deep\nlogsource: {product: windows, category: process_creation}\n"
                                       f"detection:\n  sel: {{Image: a}}\n  condition: {DEEP['nots']}\n")
    (tmp_path / "good.yml").write_text("title: good\nlogsource: {product: windows, category: image_load}\n"
                                       "detection:\n  sel: {ImageLoaded|endswith: '.dll'}\n  condition: sel\n")
    p = run_tavik("hunt", demo_log, "-r", tmp_path, "--report", "--format", "csv")
    assert p.returncode == 0, p.stderr
    assert "Traceback" not in p.stderr and "RecursionError" not in p.stderr
    deep = [line for line in p.stderr.splitlines() if "deep.yml" in line]
    assert len(deep) == 1 and "nested too deeply" in deep[0]


def test_detection_nested_too_deeply_is_skipped():
    nested = {"Image": "a"}
    for _ in range(40):
        nested = [nested, {"Image": "b"}]
    doc = {"title": "t", "logsource": {"product": "windows", "category": "process_creation"},
           "detection": {"sel": nested, "condition": "sel"}}
    (_, _, skip), = C.parsed_rules([doc])
    assert isinstance(skip, C.Skip) and skip.kind == C.TOO_DEEP


def test_detection_named_again_and_again_is_refused():
    values = [f"v{i}" for i in range(5000)]
    doc = {"title": "t", "logsource": {"product": "windows", "category": "process_creation"},
           "detection": {"sel": {"Image": values}, "condition": " or ".join(["sel"] * 100)}}
    (_, _, skip), = C.parsed_rules([doc])
    assert isinstance(skip, C.Skip) and skip.kind == C.ALIAS_BOMB


# -- every file in the report --------------------------------------------------------------------------------------

GOOD = "title: good\nlogsource: {product: windows, category: process_creation}\ndetection:\n  sel: {Image: a}\n" \
       "  condition: sel\n"
# Aliases in what the hunt reads (those elsewhere in a document are never constructed).
BOMB = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{n}: &{n} [{', '.join(['*' + p] * 10)}]\n" for p, n in zip("abcdef", "bcdefg")) + GOOD.replace(
    "{Image: a}", "{Image: *g}")

FILES = {
    "good.yml": (GOOD, "loaded", ""),
    "empty.yml": ("", "skipped", C.EMPTY),
    "comments.yaml": ("# nothing here\n", "skipped", C.EMPTY),
    "broken.yml": ("title: [unclosed\n", "skipped", C.PARSE),
    "binary.yml": (b"title: \xc3\x28\n", "skipped", C.PARSE),
    "names.yml": ("names: [one, two]\n", "skipped", C.NOT_A_RULE),
    "list.yml": ("- a\n- b\n", "skipped", C.NOT_A_RULE),
    "correlation.yml": ("title: c\ncorrelation: {type: event_count, rules: [x]}\n", "skipped", C.NOT_A_RULE),
    "bomb.yml": (BOMB, "skipped", C.ALIAS_BOMB),
    "self.yml": (GOOD.replace("detection:", "detection: &d").replace("{Image: a}", "[*d]"), "skipped", C.PARSE),
    "harmless.yml": ("unused: &u [*u]\n" + GOOD.replace("good", "harmless"), "loaded", ""),
    "linux.yml": (GOOD.replace("windows", "linux"), "skipped", C.LOGSOURCE),
    "dns.yml": (GOOD.replace("process_creation", "dns_query"), "skipped", C.LOGSOURCE),
    "fieldref.yml": (GOOD.replace("{Image: a}", "{Image|fieldref: ParentImage}"), "skipped", C.MODIFIER),
    "expand.yml": (GOOD.replace("{Image: a}", "{User|expand: '%Admins%'}"), "skipped", C.MODIFIER),
    "hashes.yml": (GOOD.replace("{Image: a}", "{Hashes|contains: 'MD5='}"), "skipped", C.NO_MAPPING),
    "keywords.yml": (GOOD.replace("{Image: a}", "[mimikatz]"), "skipped", C.KEYWORDS),
    "no_title.yml": (GOOD.replace("title: good\n", ""), "skipped", C.INVALID),
    "bad_level.yml": (GOOD + "level: severe\n", "skipped", C.INVALID),
    "bad_pattern.yml": (GOOD.replace("{Image: a}", "{Image|re: '(a'}"), "skipped", C.PATTERN),
}


def test_every_file_is_reported_loaded_or_skipped_with_the_kind_of_reason(tmp_path):
    for name, (text, _, _) in FILES.items():
        (tmp_path / name).write_bytes(text if isinstance(text, bytes) else text.encode())
    (tmp_path / "two.yml").write_text(GOOD + "---\nnames: [x]\n---\n" + GOOD.replace("good", "second"))
    rules, report = H.load_rules([tmp_path], cache=False)
    by_file = {}
    for s in report:
        by_file.setdefault(s.source.rsplit("/", 1)[-1], []).append((s.status, s.kind))
    assert set(by_file) == set(FILES) | {"two.yml"}
    for name, (_, status, kind) in FILES.items():
        assert by_file[name] == [(status, kind)], name
    assert by_file["two.yml"] == [("loaded", ""), ("skipped", C.NOT_A_RULE), ("loaded", "")]
    assert len(rules) == 4 and all("\n" not in s.reason for s in report)


def test_report_counts_skipped_files_by_reason(tmp_path, demo_log):
    for name in ("good.yml", "empty.yml", "broken.yml", "linux.yml", "dns.yml", "bomb.yml"):
        (tmp_path / name).write_text(FILES[name][0])
    p = run_tavik("hunt", demo_log, "-r", tmp_path, "--report", "--format", "csv")
    assert p.returncode == 0, p.stderr
    lines = p.stderr.splitlines()
    assert "tavik: rules: 1 loaded, 5 skipped, from 6 files" in lines
    counts = next(line for line in lines if line.startswith("  skipped: "))
    assert set(counts[len("  skipped: "):].split(", ")) == {"2 unsupported log source", "1 empty file",
                                                            "1 parse error", "1 alias bomb"}
    assert sum(1 for line in lines if line.startswith("  skipped (")) == 5


def test_collection_files_are_read_by_pysigma():
    docs = list(yaml.safe_load_all(
        "action: global\ntitle: shared\nlogsource: {product: windows}\ndetection: {condition: sel}\n---\n"
        "logsource: {category: process_creation}\ndetection: {sel: {Image: a}}\n---\n"
        "logsource: {category: image_load}\ndetection: {sel: {ImageLoaded: b}}\n"))
    parsed_rules = C.parsed_rules(docs)
    assert [(s.category, s.condition) for _, _, s in parsed_rules] == [
        ("process_creation", ["eq", "Image", ["str", ["a"], False]]),
        ("image_load", ["eq", "ImageLoaded", ["str", ["b"], False]])]
