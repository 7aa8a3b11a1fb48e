"""The shape of the source tree: no import circles between modules, no oversized source file.

Imports are read with ``ast`` from the files themselves, so imports inside functions count
as much as those at the top: a circle closed by a deferred import still ties both modules
together. An import names the module it loads; the packages above it are not counted, or
every package that imports one of its own modules would sit in a circle.

The line limit holds for the Python modules under ``src/`` and for the C++ sources and headers
of the native modules under ``native/`` alike. The layout document names every module of the
package and every native module's folder, so that a reader can find each one.
"""

from __future__ import annotations

import ast
import re
from pathlib import Path
from typing import Dict, List, Set

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
NATIVE = ROOT / "native"
MAX_LINES = 600
CPP_SUFFIXES = (".cpp", ".cc", ".cxx", ".hpp", ".hh", ".h")
LAYOUT = ROOT / "docs" / "layout.md"


def module_names(root: Path) -> Dict[str, Path]:
    """Each ``.py`` file under ``root`` by its dotted module name."""
    names = {}
    for path in sorted(root.rglob("*.py")):
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        if parts:
            names[".".join(parts)] = path
    return names


def _known(name: str, modules: Set[str]):
    """``name`` or the nearest module of the tree above it; None for outside modules."""
    while name:
        if name in modules:
            return name
        name = name.rpartition(".")[0]
    return None


def imports_of(name: str, path: Path, modules: Set[str]) -> Set[str]:
    """The modules of the tree that ``name`` imports anywhere in its file."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[:len(base) - (node.level - 1)]
                base = ".".join(base + ([node.module] if node.module else []))
            else:
                base = node.module
            # ``from X import Y`` loads X.Y when Y is a module of X, else only X.
            targets = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base
                       for alias in node.names]
        else:
            continue
        for target in targets:
            known = _known(target, modules)
            if known is not None and known != name:
                found.add(known)
    return found


def import_graph(root: Path) -> Dict[str, Set[str]]:
    modules = module_names(root)
    return {name: imports_of(name, path, set(modules)) for name, path in modules.items()}


def circles(graph: Dict[str, Set[str]]) -> List[List[str]]:
    """The strongly connected groups of more than one module, each sorted (Tarjan)."""
    index: Dict[str, int] = {}
    low: Dict[str, int] = {}
    stack: List[str] = []
    on_stack: Set[str] = set()
    groups = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(groups)


def _write(root: Path, files: Dict[str, str]) -> None:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


@pytest.mark.parametrize("files, expected", [
    # A circle closed only by an import inside a function.
    ({"p/__init__.py": "", "p/a.py": "from . import b\n",
      "p/b.py": "def f():\n    from .a import thing\n"}, [["p.a", "p.b"]]),
    # ``from package import module`` names the module, two levels up resolved.
    ({"p/__init__.py": "", "p/q/__init__.py": "", "p/q/a.py": "from .. import c\n",
      "p/c.py": "import p.q.a\n"}, [["p.c", "p.q.a"]]),
    # ``from package import name`` names the package itself: the package's own imports.
    ({"p/__init__.py": "def f():\n    from .a import g\n", "p/a.py": "from . import VERSION\n"},
     [["p", "p.a"]]),
    # A package importing its modules, and modules importing their siblings: no circle.
    ({"p/__init__.py": "from . import a\n", "p/a.py": "from . import b\nimport os\n",
      "p/b.py": "from os import path\n"}, []),
])
def test_the_walk_finds_circles_through_every_kind_of_import(tmp_path, files, expected):
    _write(tmp_path, files)
    assert circles(import_graph(tmp_path)) == expected


def test_no_two_modules_import_each_other():
    found = circles(import_graph(SRC))
    assert not found, "import circles: " + "; ".join(" <-> ".join(group) for group in found)


def sized_files(src: Path, native: Path) -> List[Path]:
    """The files the line limit holds for: Python modules of ``src``, C++ files of ``native``."""
    return sorted(src.rglob("*.py")) + sorted(path for path in native.rglob("*")
                                              if path.is_file() and path.suffix in CPP_SUFFIXES)


def over_the_limit(root: Path, src: Path, native: Path) -> Dict[str, int]:
    """Each file over ``MAX_LINES`` lines, by its path under ``root``, with its line count."""
    return {path.relative_to(root).as_posix(): n for path in sized_files(src, native)
            if (n := len(path.read_text(encoding="utf-8").splitlines())) > MAX_LINES}


def test_the_limit_counts_python_modules_and_cpp_sources_and_headers(tmp_path):
    long, limit = "x\n" * (MAX_LINES + 1), "x\n" * MAX_LINES
    _write(tmp_path, {"src/p/a.py": long, "src/p/b.py": limit, "src/p/notes.txt": long,
                      "native/m/m.cpp": long, "native/m/m.hpp": long, "native/m/ok.cpp": limit,
                      "native/m/CMakeLists.txt": long, "native/m/m.py": long})
    found = over_the_limit(tmp_path, tmp_path / "src", tmp_path / "native")
    assert found == {"src/p/a.py": MAX_LINES + 1, "native/m/m.cpp": MAX_LINES + 1,
                     "native/m/m.hpp": MAX_LINES + 1}


def test_no_source_file_is_over_the_line_limit():
    long = over_the_limit(ROOT, SRC, NATIVE)
    assert not long, f"source files over {MAX_LINES} lines: {long}"


def unnamed(layout: str, package: Path, native: Path) -> List[str]:
    """The modules of ``package`` (by their path under it) and the folders of ``native``
    (as ``native/NAME/``) that ``layout`` does not name in backquotes."""
    named = set(re.findall(r"`([^`\n]+)`", layout))
    wanted = [path.relative_to(package).as_posix() for path in sorted(package.rglob("*.py"))]
    wanted += [f"native/{folder.name}/" for folder in sorted(native.iterdir()) if folder.is_dir()]
    return [name for name in wanted if name not in named]


def test_the_layout_check_wants_each_module_by_its_whole_path(tmp_path):
    _write(tmp_path, {"src/p/__init__.py": "", "src/p/a.py": "", "src/p/q/a.py": "",
                      "native/m/m.cpp": "", "native/n/n.cpp": "", "native/notes.txt": ""})
    layout = "| `__init__.py` | the package |\n| `a.py` | a |\n`native/m/` and native/n/, q/a.py\n"
    assert unnamed(layout, tmp_path / "src" / "p", tmp_path / "native") == ["q/a.py", "native/n/"]


def test_the_layout_names_every_module_and_native_folder():
    missing = unnamed(LAYOUT.read_text(encoding="utf-8"), SRC / "Kestrove", NATIVE)
    assert not missing, ("docs/layout.md does not name these (add a line for each, in "
                         "backquotes, by its path under src/Kestrove/ or as native/NAME/): "
                         + ", ".join(missing))
