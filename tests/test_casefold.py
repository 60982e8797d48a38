"""Texts compare case-insensitively as the pattern engine's caseless mode does: by Unicode simple case folding,
in every script, for every text relation, in a one-tree scan, a process condition and the multi-tree scan."""

import subprocess
import sys
import unicodedata
from contextlib import closing
from pathlib import Path

import pytest

import _tavik_core
from tavik.testing import EVENT_CLASS_FILE_SYSTEM, PmlWriter
from tavik.testing.filter_logs import fs_detail

ROOT = Path(__file__).resolve().parent.parent


def _log(make_log, paths, process_name="x.exe"):
    w = PmlWriter()
    w.add_process(process_index=1, pid=4, process_name=process_name)
    for path in paths:
        w.add_event(process_index=1, event_class=EVENT_CLASS_FILE_SYSTEM, operation=20, details=fs_detail(path))
    return _tavik_core.VeskoReaderCore(str(make_log(w)))


# (relation, value, text, holds)
CASES = [
    # Latin with accents
    ("contains", "évil", "C:\\ÉVIL.dll", True),
    ("excludes", "évil", "C:\\ÉVIL.dll", False),
    ("is", "ÀÉÎÕÜ", "àéîõü", True),
    ("begins with", "ÇA", "ça va", True),
    ("ends with", "Ñ", "año mañaN\u0303", False),  # N + combining tilde is not Ñ
    ("contains", "e", "é", False),  # no accent folding
    ("contains", "ß", "STRASSE", False),  # simple folding keeps ß one letter
    ("contains", "ß", "GROẞ", True),  # capital sharp s folds to ß
    ("contains", "k", "\u212a", True),  # KELVIN SIGN
    ("contains", "S", "\u017f", True),  # LONG S
    ("contains", "å", "\u212b", True),  # ANGSTROM SIGN
    # Greek, with final sigma and the iota subscript
    ("is", "ΟΔΥΣΣΕΥΣ", "οδυσσευς", True),
    ("contains", "ς", "ΣΑΣ", True),
    ("ends with", "σ", "λόγος", True),
    ("contains", "ΐ", "Ϊ́", False),  # one code point against two
    ("contains", "ᾳ", "ᾼ", True),
    ("contains", "µ", "Μ", True),  # MICRO SIGN and MU
    # Cyrillic, Armenian, Georgian
    ("contains", "привет", "C:\\ПРИВЕТ\\a", True),
    ("is", "ЁЖИК", "ёжик", True),
    ("begins with", "ԱՐԱՄ", "արամ", True),
    ("contains", "Ⴀ", "ⴀ", True),
    # CJK and other scripts without case stay as they are
    ("contains", "日本", "東京\\日本語", True),
    ("contains", "日本", "日夲", False),
    ("is", "ｱ", "ア", False),  # no width folding
    # The Turkish dotted and dotless I fold only to themselves
    ("contains", "i", "İ", False),
    ("contains", "İ", "i", False),
    ("contains", "ı", "I", False),
    ("contains", "I", "ı", False),
    ("is", "İ", "İ", True),
    # Folding can change a text's length in bytes
    ("is", "kk", "\u212a\u212a", True),
    ("ends with", "\u212ax", "aKX", True),
    # A lone surrogate compares byte for byte
    ("contains", "a\ud800", "A\ud800b", True),
    ("is", "\ud800", "\udc00", False),
]


@pytest.mark.parametrize("relation, value, text, holds", CASES, ids=[f"{c[0]}-{c[1]!a}-{c[2]!a}" for c in CASES])
def test_relation_folds_case_as_the_pattern_engine(make_log, relation, value, text, holds):
    log = _log(make_log, [text], process_name=text)
    expected = [0] if holds else []
    with closing(log):
        assert log.filter_events(["path", relation, value], 0) == expected
        assert log.filter_events_multi([["path", relation, value]], 0) == [expected]
        assert log.filter_events(["process_name", relation, value], 0) == expected
        if relation == "contains" and "\ud800" not in value + text:
            pattern = "".join("\\" + c if c in "\\^$.|?*+()[]{}" else c for c in value)
            assert log.filter_events(["path", "regex", pattern], 0) == expected


def _cased_code_points():
    """Every code point whose case or folding differs from itself, with what it folds or maps to."""
    out = set()
    for cp in range(0x80, 0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        for other in (c.lower(), c.upper(), c.casefold()):
            if other != c:
                out.add(c)
                out.update(ch for ch in other if ord(ch) >= 0x80 and len(other) == 1)
    return sorted(out)


def test_is_agrees_with_the_engine_caseless_match_on_every_cased_character(make_log):
    chars = _cased_code_points()
    log = _log(make_log, chars)
    with closing(log):
        by_engine = log.filter_events_multi([["path", "regex", f"^{c}$"] for c in chars], 0)
        by_relation = log.filter_events_multi([["path", "is", c] for c in chars], 0)
    differ = [(chars[k], [chars[i] for i in by_engine[k]], [chars[i] for i in by_relation[k]])
              for k in range(len(chars)) if by_engine[k] != by_relation[k]]
    assert not differ, [(f"U+{ord(c):04X}", e, r) for c, e, r in differ[:10]]
    assert len(chars) > 2000 and unicodedata.unidata_version


def test_the_fold_table_is_the_one_the_generator_writes():
    proc = subprocess.run([sys.executable, str(ROOT / "tools" / "casefold_table.py"), "--check"], timeout=120)
    assert proc.returncode == 0, "native/query/pml_casefold_table.h is not what tools/casefold_table.py writes"
