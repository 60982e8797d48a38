"""The cache of compiled rules: keyed by the rule files' contents, in the user's cache directory, checked and
rebuilt when stale or damaged, written atomically."""

import hashlib
import json
import os

import pytest

from tavik import hunt as H
from tavik import hunt_cache
from tavik import hunt_convert as C

RULE = """title: {title}
id: 6f1d2a39-1b1e-4c3a-9b1e-{n:012d}
level: high
tags: [attack.execution, attack.t1059, car.2013-05-002]
logsource: {{product: windows, category: process_creation}}
detection:
  sel:
    Image|endswith: ['\\cmd.exe', '\\powershell.exe']
    CommandLine|re|i: '\\s-enc\\s'
  filter:
    ParentImage|contains: 'explorer'
  condition: sel and not filter
"""


@pytest.fixture
def rules_dir(tmp_path):
    d = tmp_path / "rules"
    d.mkdir()
    for n in range(3):
        (d / f"r{n}.yml").write_text(RULE.format(title=f"rule {n}", n=n))
    (d / "skip.yml").write_text("title: linux\nlogsource: {product: linux}\ndetection: {sel: {a: b}, "
                                "condition: sel}\n")
    return d


def _cache_files(directory):
    return sorted(p.name for p in directory.iterdir()) if directory.exists() else []


def _summary(rules, report):
    return ([(r.title, r.id, r.level, r.tags, r.category, r.tree, r.condition, r.missing_fields) for r in rules],
            [(s.source, s.title, s.status, s.kind, s.reason) for s in report])


def test_second_load_reads_no_yaml_and_gives_the_same_rules(rules_dir, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    first = H.load_rules([rules_dir], cache_dir=cache)
    assert len(_cache_files(cache)) == 1

    def no_yaml(data):
        raise AssertionError("parsed a file the cache holds")

    monkeypatch.setattr(C, "read_documents", no_yaml)
    second = H.load_rules([rules_dir], cache_dir=cache)
    assert _summary(*second) == _summary(*first)
    assert [r.tags for r in second[0]] == [["attack.execution", "attack.t1059"]] * 3


def test_cache_lives_under_xdg_cache_home_else_home(rules_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    H.load_rules([rules_dir])
    assert len(_cache_files(tmp_path / "xdg" / "tavik")) == 1
    monkeypatch.setenv("XDG_CACHE_HOME", "relative/is/ignored")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert hunt_cache.cache_dir() == tmp_path / "home" / ".cache" / "tavik"


def test_changed_file_is_compiled_again_and_stale_entries_dropped(rules_dir, tmp_path):
    cache = tmp_path / "cache"
    H.load_rules([rules_dir], cache_dir=cache)
    (rules_dir / "r0.yml").write_text(RULE.format(title="renamed", n=0))
    (rules_dir / "r1.yml").unlink()
    rules, _ = H.load_rules([rules_dir], cache_dir=cache)
    assert sorted(r.title for r in rules) == ["renamed", "rule 2"]
    path = cache / _cache_files(cache)[0]
    body = json.loads(path.read_bytes().partition(b"\n")[2])
    assert len(body) == 3  # r0 as it is now, r2, skip


def _damage(path, how):
    data = path.read_bytes()
    header, _, body = data.partition(b"\n")
    meta = json.loads(header)
    if how == "flipped byte":
        body = body[:10] + bytes([body[10] ^ 0x20]) + body[11:]
    elif how == "truncated":
        body = body[: len(body) // 2]
    elif how == "other version":
        meta["version"] = "0"
    elif how == "garbage":
        header, body = b"\x00\xff garbage", b""
    elif how == "entry of the wrong shape":
        entries = json.loads(body)
        for key in entries:
            entries[key] = [{"status": "loaded", "title": 5}]
        body = json.dumps(entries).encode()
    elif how == "tree of the wrong shape":
        entries = json.loads(body)
        for key in entries:
            for r in entries[key]:
                if r["status"] == "loaded":
                    r["tree"] = "not a tree"
        body = json.dumps(entries).encode()
    if how in ("entry of the wrong shape", "tree of the wrong shape", "other version"):
        meta["checksum"] = hashlib.sha256(body).hexdigest()  # damage the checksum does not see
    if how != "garbage":
        header = json.dumps(meta).encode()
    path.write_bytes(header + b"\n" + body)


@pytest.mark.parametrize("how", ["flipped byte", "truncated", "other version", "garbage", "entry of the wrong shape",
                                 "tree of the wrong shape"])
def test_damaged_or_stale_cache_is_rebuilt(rules_dir, tmp_path, how):
    cache = tmp_path / "cache"
    first = H.load_rules([rules_dir], cache_dir=cache)
    path = cache / _cache_files(cache)[0]
    _damage(path, how)
    again = H.load_rules([rules_dir], cache_dir=cache)
    assert _summary(*again) == _summary(*first)
    third = H.load_rules([rules_dir], cache_dir=cache)  # from the rewritten file
    assert _summary(*third) == _summary(*first)


def test_damaged_condition_refuses_its_rule_when_it_is_used(rules_dir, tmp_path, demo_reader):
    cache = tmp_path / "cache"
    H.load_rules([rules_dir], cache_dir=cache)
    path = cache / _cache_files(cache)[0]
    header, _, body = path.read_bytes().partition(b"\n")
    entries = json.loads(body)
    for records in entries.values():
        for r in records:
            if r["status"] == "loaded":
                r["condition"] = json.dumps(["eq", "Image", ["cmp", "around", 1]])
                r["tree"] = {"AND": [["event_class", "==", "Process"], ["event_index", ">=", 0]]}  # all candidates
    body = json.dumps(entries).encode()
    meta = json.loads(header)
    meta["checksum"] = hashlib.sha256(body).hexdigest()
    path.write_bytes(json.dumps(meta).encode() + b"\n" + body)
    rules, _ = H.load_rules([rules_dir], cache_dir=cache)
    refused = []
    assert H.hunt(demo_reader, rules, on_refused=lambda rule, message: refused.append(message)) == []
    assert len(refused) == 3 and all("damaged" in m for m in refused)


def test_no_cache_when_the_directory_cannot_be_written(rules_dir, tmp_path):
    blocked = tmp_path / "file"
    blocked.write_text("a file where the cache directory would go")
    rules, _ = H.load_rules([rules_dir], cache_dir=blocked / "tavik")
    assert len(rules) == 3


def test_cache_is_written_whole_under_its_final_name(rules_dir, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    H.load_rules([rules_dir], cache_dir=cache)
    assert all(not name.endswith(".tmp") for name in _cache_files(cache))
    (rules_dir / "r0.yml").write_text(RULE.format(title="changed", n=0))

    def failing_replace(src, dst):
        raise OSError("disk full")

    before = (cache / _cache_files(cache)[0]).read_bytes()
    monkeypatch.setattr(os, "replace", failing_replace)
    rules, _ = H.load_rules([rules_dir], cache_dir=cache)
    assert "changed" in [r.title for r in rules]
    assert len(_cache_files(cache)) == 1 and (cache / _cache_files(cache)[0]).read_bytes() == before


def test_without_cache_nothing_is_written(rules_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    H.load_rules([rules_dir], cache=False)
    assert not (tmp_path / "xdg").exists()
