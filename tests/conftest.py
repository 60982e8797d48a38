"""Shared pytest fixtures."""

import itertools
import sys
from pathlib import Path

import pytest

try:
    import tavik.testing  # noqa: F401
except ImportError:  # running from a checkout without PYTHONPATH=src
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from tavik.testing import write_log


@pytest.fixture
def make_log(tmp_path):
    """Write a PmlWriter, PmlImage or raw bytes into tmp_path; returns the file's path.

    Each call writes a new file, so one test can make several logs.
    """
    counter = itertools.count()

    def make(log) -> Path:
        return write_log(tmp_path / f"log{next(counter)}.pml", log)

    return make
