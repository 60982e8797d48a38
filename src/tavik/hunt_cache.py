"""Compiled rules kept between hunts, keyed by the rule files' contents.

One cache file per set of rule paths, in the user's cache directory
(`$XDG_CACHE_HOME/tavik`, else `~/.cache/tavik`): a header line (format,
version, SHA-256 of the body) and a JSON body that maps the SHA-256 of each
rule file's bytes to what loading those bytes gave: its rules compiled (tree
and condition as plain lists) or why it was skipped. The version covers the
code that compiles rules, pySigma and the module, so any change there
rebuilds the cache.

It is derived data and never trusted blindly: a file whose header, version
or checksum does not check out is ignored, an entry of the wrong shape is
compiled again, and what it holds is only ever read as JSON. It is written
under a temporary name beside its final one and renamed when complete; when
the directory cannot be written the hunt goes on without it.
"""

from __future__ import annotations

import hashlib
import json
import os
import tempfile
from pathlib import Path
from typing import Any

__all__ = ["RuleCache", "cache_dir", "digest"]

FORMAT = "tavik-hunt-rules"
VERSION = 1


def cache_dir() -> Path:
    """The user's cache directory for tavik."""
    base = os.environ.get("XDG_CACHE_HOME")
    root = Path(base) if base and os.path.isabs(base) else Path.home() / ".cache"
    return root / "tavik"


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _code_version() -> str:
    """What compiled entries depend on: the compiling code's text, pySigma's and the module's files."""
    h = hashlib.sha256(f"{FORMAT} {VERSION}".encode())
    here = Path(__file__).resolve().parent
    for name in ("hunt.py", "hunt_compile.py", "hunt_convert.py", "hunt_mapping.py", "hunt_cache.py"):
        try:
            h.update((here / name).read_bytes())
        except OSError:
            h.update(name.encode())
    import _tavik_core
    import sigma

    for module in (sigma, _tavik_core):
        try:
            st = os.stat(str(module.__file__))
            h.update(f"{module.__file__} {st.st_size} {st.st_mtime_ns}".encode())
        except (OSError, TypeError):
            h.update(str(getattr(module, "__file__", "")).encode())
    return h.hexdigest()


class RuleCache:
    """The entries of one set of rule paths: read once, looked up by content digest, written back when changed."""

    def __init__(self, path: Path | None, version: str, entries: dict[str, Any]) -> None:
        self.path = path
        self.version = version
        self._old = entries
        self._new: dict[str, Any] = {}
        self.hits = 0
        self.misses = 0

    @classmethod
    def open(cls, rule_paths: list[str], directory: Path | None = None) -> RuleCache:
        """The cache of these rule paths (read from disk when a valid file exists)."""
        version = _code_version()
        key = hashlib.sha256("\0".join(sorted(os.path.abspath(p) for p in rule_paths)).encode()).hexdigest()[:32]
        path = (directory or cache_dir()) / f"hunt-{key}.json"
        return cls(path, version, _read(path, version))

    def get(self, key: str) -> Any:
        entry = self._old.get(key)
        if entry is not None:
            self.hits += 1
            self._new[key] = entry
        return entry

    def put(self, key: str, entry: Any) -> None:
        self.misses += 1
        self._new[key] = entry

    def forget(self, key: str) -> None:
        """Drops an entry that did not check out, so it is compiled again and rewritten."""
        self._old.pop(key, None)
        self._new.pop(key, None)
        self.hits -= 1

    def save(self) -> None:
        """Writes the entries used by this load (atomically) when they differ from what was read."""
        if self.path is None or (self.misses == 0 and set(self._new) == set(self._old)):
            return
        body = json.dumps(self._new, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        header = json.dumps({"format": FORMAT, "version": self.version, "checksum": digest(body)}).encode()
        tmp = None
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            fd, tmp = tempfile.mkstemp(dir=self.path.parent, prefix=".hunt-", suffix=".tmp")
            with os.fdopen(fd, "wb") as f:
                f.write(header + b"\n" + body)
            os.replace(tmp, self.path)
            tmp = None
        except OSError:
            pass  # no cache this time
        finally:
            if tmp is not None:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass


def _read(path: Path, version: str) -> dict[str, Any]:
    """The entries of a cache file, or none when it is missing, damaged or of another version."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return {}
    header, _, body = data.partition(b"\n")
    try:
        meta = json.loads(header)
        if (not isinstance(meta, dict) or meta.get("format") != FORMAT or meta.get("version") != version
                or meta.get("checksum") != digest(body)):
            return {}
        entries = json.loads(body)
    except (ValueError, RecursionError):
        return {}
    return entries if isinstance(entries, dict) else {}
