"""The package's import structure, read from its import statements with `ast`.

- no module imports another module's private (`_name`) names;
- a command module of `tavik.cli` imports no other command module;
- nothing the viewer imports, directly or not, is part of the command line;
- the modules import one another without a cycle.

Every import statement counts, also those inside functions (a lazy import
still ties the two modules together) and, but for cycles, those under
TYPE_CHECKING, which name types only and never run.
"""

from __future__ import annotations

import ast
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import tavik

PACKAGE = Path(tavik.__file__).resolve().parent


@dataclass
class Module:
    name: str
    imports: set[str] = field(default_factory=set)  # modules of the package it imports when it runs
    type_imports: set[str] = field(default_factory=set)  # those it imports under TYPE_CHECKING only
    private: list[str] = field(default_factory=list)  # "line: what" of each private name reached
    commands: list[str] = field(default_factory=list)  # functions decorated as commands (click.command, cli.command)


def module_name(root: Path, path: Path) -> str:
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def read_package(root: Path) -> dict[str, Module]:
    files = {module_name(root, p): p for p in sorted(root.rglob("*.py"))}
    modules = {}
    for name, path in files.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        modules[name] = read_module(name, package, ast.parse(path.read_text(encoding="utf-8")), set(files))
    return modules


def read_module(name: str, package: str, tree: ast.Module, known: set[str]) -> Module:
    module = Module(name)
    aliases = {}  # local name -> module of the package it stands for
    typing_only = {id(inner) for node in ast.walk(tree)
                   if isinstance(node, ast.If) and ast.unparse(node.test) in ("TYPE_CHECKING", "typing.TYPE_CHECKING")
                   for statement in node.body for inner in ast.walk(statement)}
    for node in ast.walk(tree):
        imports = module.type_imports if id(node) in typing_only else module.imports
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name in known:
                    imports.add(alias.name)
                    aliases[alias.asname or alias.name] = alias.name
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                source = ".".join(base + ([node.module] if node.module else []))
            else:
                source = node.module or ""
            if source not in known:
                continue
            for alias in node.names:
                submodule = f"{source}.{alias.name}"
                if submodule in known:
                    imports.add(submodule)
                    aliases[alias.asname or alias.name] = submodule
                else:
                    imports.add(source)
                    if alias.name.startswith("_") and not alias.name.startswith("__") and source != name:
                        module.private.append(f"{node.lineno}: {alias.name} from {source}")
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            for decorator in node.decorator_list:
                target = decorator.func if isinstance(decorator, ast.Call) else decorator
                if ast.unparse(target).rpartition(".")[2] == "command":
                    module.commands.append(node.name)
    for node in ast.walk(tree):
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in aliases
                and node.attr.startswith("_") and not node.attr.startswith("__") and aliases[node.value.id] != name):
            module.private.append(f"{node.lineno}: {node.attr} of {aliases[node.value.id]}")
    return module


def private_uses(modules: dict[str, Module]) -> list[str]:
    return [f"{m.name}:{use}" for m in modules.values() for use in m.private]


def commands_importing_commands(modules: dict[str, Module]) -> list[str]:
    command_modules = {name for name, m in modules.items() if m.commands}
    return [f"{name} imports {other}" for name in sorted(command_modules)
            for other in sorted((modules[name].imports | modules[name].type_imports) & command_modules)]


def reachable(modules: dict[str, Module], start: str) -> set[str]:
    seen, todo = set(), [start]
    while todo:
        name = todo.pop()
        for other in modules[name].imports | modules[name].type_imports:
            if other not in seen:
                seen.add(other)
                todo.append(other)
    return seen


def cycles(modules: dict[str, Module]) -> list[list[str]]:
    """The groups of modules that import one another, each sorted (the strongly connected components of more
    than one module, or of one that imports itself)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    found = []

    def visit(name: str) -> None:  # Tarjan's algorithm
        index[name] = low[name] = len(index)
        stack.append(name)
        for other in sorted(modules[name].imports):
            if other not in index:
                visit(other)
                low[name] = min(low[name], low[other])
            elif other in stack:
                low[name] = min(low[name], index[other])
        if low[name] == index[name]:
            group = []
            while not group or group[-1] != name:
                group.append(stack.pop())
            if len(group) > 1 or name in modules[name].imports:
                found.append(sorted(group))

    for name in sorted(modules):
        if name not in index:
            visit(name)
    return sorted(found)


@pytest.fixture(scope="module")
def package() -> dict[str, Module]:
    return read_package(PACKAGE)


def test_no_module_imports_private_names_of_another(package):
    assert private_uses(package) == []


def test_command_modules_import_no_other_command_module(package):
    assert commands_importing_commands(package) == []


def test_every_command_has_a_module_of_its_own(package):
    from tavik.cli.group import cli

    owners = {name: command.callback.__module__ for name, command in cli.commands.items()}
    assert len(set(owners.values())) == len(owners), owners
    for owner in owners.values():
        assert len(package[owner].commands) == 1, (owner, package[owner].commands)


def test_the_viewer_does_not_reach_the_command_line(package):
    viewer = [name for name in package if name.startswith("tavik.viewer")]
    assert viewer
    reached = set().union(*(reachable(package, name) for name in viewer))
    assert sorted(m for m in reached if m == "tavik.cli" or m.startswith("tavik.cli.")) == []


def test_no_import_cycle(package):
    assert cycles(package) == []


# The checks themselves, on a small package that breaks each rule once.
BROKEN = {
    "__init__.py": "",
    "a.py": "from .b import thing\n",
    "b.py": "def f():\n    from . import a\n    return a._hidden\n",
    "e.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .f import F\n",
    "f.py": "from .e import E\n",
    "c.py": "from pkg.b import _secret\n",
    "cli/__init__.py": "",
    "cli/one.py": "import click\nfrom . import two\n\n@click.command()\ndef one(): pass\n",
    "cli/two.py": "import click\n\n@click.command()\ndef two(): pass\n",
    "cli/shared.py": "",
    "viewer/__init__.py": "from ..c import x\nfrom pkg.d import y\n",
    "d.py": "from .cli.shared import z\n",
}


@pytest.fixture
def broken(tmp_path) -> dict[str, Module]:
    root = tmp_path / "pkg"
    for name, text in BROKEN.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return read_package(root)


def test_the_checks_find_each_fault(broken):
    assert private_uses(broken) == ["pkg.b:3: _hidden of pkg.a", "pkg.c:1: _secret from pkg.b"]
    assert commands_importing_commands(broken) == ["pkg.cli.one imports pkg.cli.two"]
    assert "pkg.cli.shared" in reachable(broken, "pkg.viewer")
    assert cycles(broken) == [["pkg.a", "pkg.b"]]
