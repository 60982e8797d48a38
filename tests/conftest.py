"""Shared pytest fixtures."""

import itertools
import sys
from pathlib import Path

import pytest

try:
    import tavik.testing  # noqa: F401
except ImportError:  # running from a checkout without PYTHONPATH=src
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from tavik.demo import write_demo_log
from tavik.testing import write_log

REPO_ROOT = Path(__file__).resolve().parents[1]
REAL_DIR = REPO_ROOT.parent / "shared" / "data" / "real"
"""The real captures: ../shared/data/real from the repository's root (read only)."""


def real_captures() -> list:
    """One parameter per real capture (a Path, with its file name as id), for parametrize or fixture params.

    Without any capture there is a single parameter that skips its test and
    says where the captures were looked for.
    """
    found = sorted(p for p in REAL_DIR.iterdir() if p.suffix.lower() == ".pml") if REAL_DIR.is_dir() else []
    if found:
        return [pytest.param(p, id=p.name) for p in found]
    return [pytest.param(None, id="no-real-captures", marks=pytest.mark.skip(reason=f"no real captures in {REAL_DIR}"))]


@pytest.fixture(scope="session", autouse=True)
def _private_cache(tmp_path_factory):
    """The hunt keeps compiled rules in the user's cache directory: one of the session's own for every test
    (and every command a test runs), never the user's."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_CACHE_HOME", str(tmp_path_factory.mktemp("cache")))
        yield


@pytest.fixture
def make_log(tmp_path):
    """Write a PmlWriter, PmlImage or raw bytes into tmp_path; returns the file's path.

    Each call writes a new file, so one test can make several logs.
    """
    counter = itertools.count()

    def make(log) -> Path:
        return write_log(tmp_path / f"log{next(counter)}.pml", log)

    return make


@pytest.fixture(scope="module")
def demo_log(tmp_path_factory) -> Path:
    """The demo log, written once per test module into a folder of its own."""
    return write_demo_log(tmp_path_factory.mktemp("demo") / "demo.pml")


@pytest.fixture(scope="module")
def demo_reader(demo_log):
    """A reader on the demo log, shared by the tests of one module."""
    import _tavik_core

    r = _tavik_core.VeskoReaderCore(str(demo_log))
    yield r
    r.close()
