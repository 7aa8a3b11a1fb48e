"""The job log's data layer, the journal and the mail import in one direction only, also inside functions."""

from __future__ import annotations

import ast
from pathlib import Path

import Kestrove.bi

BI = Path(Kestrove.bi.__file__).parent
MODULES = ["database", "db_errors", "journal", "models", "settings", "master_helper",
           "scheduler_tasks.outbox", "scheduler_tasks.subscription_mail"]  # fmt: skip


def imported(module: str) -> set:
    """The modules of ``MODULES`` that ``module`` imports anywhere in its text."""
    package = module.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse((BI / (module.replace(".", "/") + ".py")).read_text())):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package.split(".") if package else []
            base = base[: len(base) - (node.level - 1)] if node.level > 1 else base
            target = ".".join([*base, *(node.module.split(".") if node.module else [])])
            names = [target] + [f"{target}.{alias.name}" if target else alias.name for alias in node.names]
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            absolute = node.module if isinstance(node, ast.ImportFrom) else None
            names = [alias.name for alias in node.names] if absolute is None else [absolute]
            names = [n[len("Kestrove.bi."):] for n in names if n.startswith("Kestrove.bi.")]
        else:
            continue
        found.update(name for name in names if name in MODULES and name != module)
    return found


def test_no_two_of_these_modules_import_each_other_directly_or_round_about():
    graph = {module: imported(module) for module in MODULES}
    assert "journal" in graph["database"] and "database" in graph["scheduler_tasks.subscription_mail"]  # it sees them

    def cycle_from(start, path):
        for target in graph[path[-1]]:
            if target == start:
                return path + [start]
            if target not in path:
                found = cycle_from(start, path + [target])
                if found:
                    return found
        return None

    cycles = [cycle_from(module, [module]) for module in MODULES]
    assert [c for c in cycles if c] == []
