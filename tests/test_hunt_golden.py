"""Sigma rules in, hits out: each log source's rules in tests/hunt_golden/CATEGORY.rules.yml, run over the log of
`test_hunt.build_log`, give the hits of CATEGORY.hits.json (the rule, the event by its name in that log, and the
Sigma fields projected from it). TAVIK_UPDATE_GOLDEN=1 writes the hits files anew from what the hunt gives.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest
from test_hunt import build_log

import tavik
from tavik import hunt as H

GOLDEN = Path(__file__).parent / "hunt_golden"
CATEGORIES = sorted(p.name.removesuffix(".rules.yml") for p in GOLDEN.glob("*.rules.yml"))


@pytest.fixture(scope="module")
def golden_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("golden") / "log.pml"
    names = {index: name for name, index in build_log(path).items()}
    with tavik.open_log(path) as log:
        yield log, names


def test_every_log_source_has_golden_rules():
    assert CATEGORIES == sorted(H.CATEGORIES)


@pytest.mark.parametrize("category", CATEGORIES)
def test_rules_give_their_golden_hits(golden_log, category):
    log, names = golden_log
    rules, report = H.load_rules([GOLDEN / f"{category}.rules.yml"], log, cache=False)
    assert [(s.title, s.status) for s in report] == [(s.title, "loaded") for s in report]
    assert {r.category for r in rules} == {category}
    hits = sorted(H.hunt(log, rules), key=lambda h: (h.event_index, h.rule.title))
    got = [{"rule": h.rule.title, "event": names[h.event_index], "fields": h.fields} for h in hits]
    expected = GOLDEN / f"{category}.hits.json"
    if os.environ.get("TAVIK_UPDATE_GOLDEN"):
        expected.write_text(json.dumps(got, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    assert got == json.loads(expected.read_text(encoding="utf-8"))
