"""Running a piece of code in a fresh interpreter, for tests whose failure
would be a crash: the crash then fails the test instead of ending the run."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import _tavik_core
import tavik


def under_asan() -> bool:
    """True when this process runs with the address sanitizer loaded."""
    with open("/proc/self/maps") as f:
        return "asan" in f.read()


def child_env(**extra: str) -> dict[str, str]:
    """This process's environment (sanitizer settings included), with the same tavik and module."""
    env = dict(os.environ)
    dirs = [str(Path(tavik.__file__).resolve().parents[1]), str(Path(_tavik_core.__file__).resolve().parent)]
    env["PYTHONPATH"] = os.pathsep.join(dirs + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env.update(extra)
    return env


def run_child(code: str, *args: object, timeout: float = 120, **env: str) -> subprocess.CompletedProcess[str]:
    """Runs `code` (dedented) with `args` in sys.argv[1:]; returns the finished process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True, text=True, timeout=timeout, env=child_env(**env),
    )


def run_clean(code: str, *args: object, timeout: float = 120, **env: str) -> str:
    """Runs `code` like run_child and asserts it ended normally; returns its output."""
    proc = run_child(code, *args, timeout=timeout, **env)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr[-4000:]}"
    return proc.stdout
