"""What a stored model costs: its bytes on disk and the share of the run spent storing it.

Synthetic sets, mixed numeric and categorical columns, nothing downloaded: 2·10^4 × 3,
4.4·10^4 × 12 and 10^5 × 10, each as classification and as regression. Each runs the
engine's default search (``modelling.train``) with the default time budget for its size,
or ``--budget``. For each it reports:

* the stored bytes (the slug's folder) and the chosen model's own pickled size;
* each stored object's own pickled size (the candidates one by one), and which candidates are
  members of the chosen ensemble, stored once inside it;
* the bound the slug is held to: 20 MB, or twice the chosen model's pickled size when that is
  larger, and whether the slug is within it;
* the store phase, from choosing the other candidates to the sealed folder (the skops dump and
  the seal within it), in seconds and as a share of the whole run; and the slug's candidates;
* for comparison, from the same run and the same fitted objects, what the earlier rules would
  have stored: every candidate within 256 MB, dumped without compression (its bytes, and the
  seconds of choosing those candidates and dumping them).

Measured on two shared cores with ``--budget 30`` (stored MB, store seconds, store share of the
run), before and after deflating at level 3 and storing ensemble members once: 2·10^4 × 3
classification 1.5, 0.72 s, 3.8 % and 1.7, 0.64 s, 3.2 %; regression 0.6, 0.9 % and 0.7,
0.7 %; 4.4·10^4 × 12 classification, a 55 MB model whose members are the search's fits, 21.0,
2.24 s, 8.4 % and 12.4, 0.69 s, 2.8 %; regression 4.2, 1.7 % and 3.4, 0.7 %; 10^5 × 10
classification 1.2, 0.9 % and 1.1, 0.7 %; regression 4.4, 1.6 % and 4.3, 1.0 %. Every slug is
within its bound.

Run (at most three cores)::

    taskset -c 2-4 python bench/bench_store.py [--sets 20000x3,44000x12,100000x10]
        [--tasks classification,regression] [--budget SECONDS] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

BOUND_FLOOR = 20e6
EARLIER_CAP_MB = 256.0


def synthetic(rows: int, columns: int, classify: bool, seed: int = 0) -> pd.DataFrame:
    """Every third column a category of 8 to 60 levels, the rest numbers; a target that
    depends on both, with noise."""
    rng = np.random.default_rng(seed)
    data: Dict[str, Any] = {}
    signal = np.zeros(rows)
    for i in range(columns):
        if i % 3 == 2:
            levels = 8 + 13 * (i // 3)
            codes = rng.integers(0, levels, size=rows)
            data[f"c{i}"] = np.asarray([f"level_{j}" for j in range(levels)], dtype=object)[codes]
            signal += np.sin(codes)
        else:
            values = rng.normal(size=rows)
            data[f"x{i}"] = values
            signal += values * (1.0 if i % 2 else 0.5) + (np.sin(2 * values) if i == 0 else 0.0)
    frame = pd.DataFrame(data)
    noisy = signal + rng.normal(scale=0.7, size=rows)
    frame["target"] = np.where(noisy > 0, "yes", "no") if classify else noisy
    return frame


def _folder_bytes(folder: Path) -> int:
    return sum(p.stat().st_size for p in folder.iterdir())


def _item_sizes(objects: Dict[str, Any]) -> Dict[str, int]:
    """Each stored object's own pickled size, the candidates one by one."""
    from Kestrove.bi.engine import modelling

    sizes = {k: modelling._pickled_size(v) for k, v in objects.items() if k != "candidates"}
    for name, model in (objects.get("candidates") or {}).items():
        sizes[f"candidates/{name}"] = modelling._pickled_size(model)
    return sizes


def _earlier(objects: Dict[str, Any], marks: Dict[str, Any]) -> None:
    """The bytes and dump time of the same objects under the earlier rules."""
    import skops.io as sio

    earlier = {k: v for k, v in objects.items() if k != "candidates"}
    if marks.get("earlier"):
        earlier["candidates"] = marks["earlier"]
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "objects.skops"
        started = time.perf_counter()
        sio.dump(earlier, path)
        marks["earlier_dump_s"] = time.perf_counter() - started
        marks["earlier_bytes"] = path.stat().st_size


def one(rows: int, columns: int, app_type: str, directory: str) -> Dict[str, Any]:
    from Kestrove.bi.engine import modelling
    from Kestrove.bi.store import items

    marks: Dict[str, Any] = {}
    original_save, original_candidates = items.save, modelling._other_candidates
    original_lean = getattr(modelling, "lean", None)

    def mark_start() -> None:
        marks.setdefault("store_start", time.perf_counter())

    def lean(objects, *args, **kwargs):
        mark_start()
        return original_lean(objects, *args, **kwargs)

    def candidates(evaluations, best, task, found, clock=None, cap_mb=None, **kwargs):
        mark_start()
        kept = original_candidates(evaluations, best, task, found, clock, cap_mb, **kwargs)
        started = time.perf_counter()
        marks["earlier"] = original_candidates(evaluations, best, task, found, clock, EARLIER_CAP_MB)[0]
        marks["earlier_choose_s"] = time.perf_counter() - started
        return kept

    def save(model_directory, kind, objects, metadata, extras=()):
        mark_start()
        marks["model_pickled"] = modelling._pickled_size(objects["model"])
        marks["model_type"] = type(objects["model"]).__name__
        started = time.perf_counter()
        marks["items"] = _item_sizes(objects)
        marks["items_s"] = time.perf_counter() - started
        started = time.perf_counter()
        slug = original_save(model_directory, kind, objects, metadata, extras=extras)
        marks["save_s"] = time.perf_counter() - started
        marks["store_end"] = time.perf_counter()
        marks["meta"] = metadata
        _earlier(objects, marks)
        return slug

    frame = synthetic(rows, columns, app_type == "classification")
    items.save, modelling._other_candidates = save, candidates
    if original_lean is not None:
        modelling.lean = lean
    try:
        started = time.perf_counter()
        result = modelling.train(frame, "target", app_type, None, None, directory, None)
        total = time.perf_counter() - started
    finally:
        items.save, modelling._other_candidates = original_save, original_candidates
        if original_lean is not None:
            modelling.lean = original_lean
    stored = _folder_bytes(Path(directory) / result["model_slug"])
    # Less the measuring of the earlier rules and of each item's size, which run inside the
    # store phase and the run.
    store_s = marks["store_end"] - marks["store_start"] - marks["earlier_choose_s"] - marks["items_s"]
    total -= marks["earlier_choose_s"] + marks["earlier_dump_s"] + marks["items_s"]
    bound = max(BOUND_FLOOR, 2 * marks["model_pickled"])
    meta = marks["meta"]
    return {
        "set": f"{rows}x{columns}", "task": app_type, "algorithm": meta["algorithm"],
        "stored_bytes": stored, "model_pickled_bytes": marks["model_pickled"], "bound_bytes": bound,
        "within_bound": stored < bound, "run_s": total, "store_s": store_s, "save_s": marks["save_s"],
        "store_share": store_s / total, "stored_candidates": meta.get("stored_candidates"),
        "candidates_left_out": meta.get("candidates_left_out"),
        "candidates_in_model": sorted(meta.get("candidates_in_model") or []),
        "earlier_bytes": marks["earlier_bytes"],
        "earlier_store_s": marks["earlier_choose_s"] + marks["earlier_dump_s"],
        "earlier_candidates": sorted(marks.get("earlier") or []),
        "item_pickled_bytes": marks["items"],
    }


def report(rows: List[Dict[str, Any]]) -> str:
    lines = ["| set | task | chosen | stored MB (earlier rules) | model pickled MB | bound MB | within "
             "| run s | store s (dump) | store share (earlier) | candidates kept / left out |",
             "|" + "|".join(["---"] * 11) + "|"]
    for r in rows:
        lines.append(
            f"| {r['set']} | {r['task']} | {r['algorithm']} | {r['stored_bytes'] / 1e6:.1f} "
            f"({r['earlier_bytes'] / 1e6:.1f}) "
            f"| {r['model_pickled_bytes'] / 1e6:.1f} | {r['bound_bytes'] / 1e6:.0f} "
            f"| {'yes' if r['within_bound'] else '**no**'} | {r['run_s']:.1f} "
            f"| {r['store_s']:.2f} ({r['save_s']:.2f}) | {r['store_share']:.1%} "
            f"({r['earlier_store_s'] / r['run_s']:.1%}) "
            f"| {len(r['stored_candidates'] or [])} / {', '.join(r['candidates_left_out'] or []) or '-'} |")
    return "\n".join(lines)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sets", default="20000x3,44000x12,100000x10")
    parser.add_argument("--tasks", default="classification,regression")
    parser.add_argument("--budget", type=float, default=None)
    parser.add_argument("--json", default=None, help="also write the rows to this file")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.ERROR, format="%(asctime)s %(name)s %(message)s")
    os.environ.setdefault("KESTROVE_PROGRESS", "0")
    if args.budget is not None:
        os.environ["KESTROVE_TIME_BUDGET"] = str(args.budget)
    rows: List[Dict[str, Any]] = []
    with tempfile.TemporaryDirectory() as directory:
        for shape in args.sets.split(","):
            n, k = (int(v) for v in shape.lower().split("x"))
            for app_type in args.tasks.split(","):
                rows.append(one(n, k, app_type, directory))
                print(json.dumps(rows[-1]), file=sys.stderr, flush=True)
    print(report(rows))
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
