"""``kestrove models``: list, show, remove and prune the stored models and feature encoders."""

from __future__ import annotations

import argparse
import logging
from typing import Any, Dict, Iterable, List

from .common import CommandError
from .output import format_table, put, say, terminal_width, utc_text
from .summary import diagnostics_lines, value_text

# Each kind as its slugs begin: a trained model, or the feature encoders of an 'fe' run.
_KINDS = ("model", "fe")


def size_text(count: int) -> str:
    value = float(count)
    for unit in ("B", "kB", "MB"):
        if value < 1000:
            return f"{int(value)} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1000
    return f"{value:.1f} GB"


def _metric_text(entry: Any) -> str:
    if entry.metric is None:
        return "-"
    return f"{entry.metric} {entry.score:.3f}" if entry.score is not None else entry.metric


def _directory(args: argparse.Namespace) -> Any:
    return getattr(args, "model_directory", None)


def _owner(e: Any) -> Any:
    """The Kestrove user whose job stored it (None when its metadata does not say)."""
    return (e.metadata or {}).get("trained_by")


def _meta(e: Any, key: str) -> Any:
    return (e.metadata or {}).get(key)


def log_ids(found: Iterable[Any]) -> Dict[str, int]:
    """The job-log id of each stored item's job, by the entry id its metadata names; empty
    when the job log cannot be read (the listing is still worth showing)."""
    wanted = {_meta(e, "job_entry_id") for e in found} - {None}
    if not wanted:
        return {}
    from sqlalchemy import select

    from ..bi.database import get_db_session
    from ..bi.models import Log

    try:
        with get_db_session() as db:
            rows = db.execute(select(Log.entry_id, Log.log_id).where(Log.entry_id.in_(sorted(wanted)))).all()
    except Exception as error:  # noqa: BLE001 - a missing link is shown as '-'
        logging.getLogger("Kestrove.cli").debug("job log not read for the models' jobs: %s", error)
        return {}
    return {entry_id: log_id for entry_id, log_id in rows if entry_id is not None}


def _record(e: Any, logs: Dict[str, int]) -> dict:
    return {"slug": e.slug, "kind": e.kind, "owner": _owner(e), "file_owner": e.owner,
            "created": e.created.isoformat(),
            "task": e.task, "target": _meta(e, "target"), "algorithm": e.algorithm, "metric": e.metric,
            "score": e.score, "data_file": _meta(e, "data_file"),
            "log_id": logs.get(_meta(e, "job_entry_id")), "bytes": e.bytes, "problem": e.problem}


def _table(headers: Any, rows: Any, right: Any = ()) -> None:
    for line in format_table(headers, rows, right):
        say(line)


def cmd_list(args: argparse.Namespace) -> int:
    from ..bi.engine import catalog

    found = catalog.entries(_directory(args), kind=getattr(args, "kind", None))
    logs = log_ids(found)
    put("models", [_record(e, logs) for e in found])
    if not found:
        say("no stored models or feature encoders")
        return 0
    _table(
        ["SLUG", "KIND", "OWNER", "CREATED (UTC)", "TASK", "TARGET", "ALGORITHM", "CV METRIC", "DATA FILE",
         "LOG", "SIZE"],
        [(e.slug, e.kind, _owner(e), utc_text(e.created), e.task, _meta(e, "target"),
          e.algorithm if e.problem is None else "(cannot be read)", _metric_text(e), _meta(e, "data_file"),
          logs.get(_meta(e, "job_entry_id")), size_text(e.bytes))
         for e in found],
        right=(9, 10),
    )
    for e in found:
        if e.problem:
            say(f"{e.slug}: {e.problem}")
    say(f"{len(found)} stored, {size_text(sum(e.bytes for e in found))} in all")
    return 0


#: Metadata shown in its own place on the page, or (the job's key) as the job-log id.
_PLACED = ("slug", "kind", "columns", "metrics", "diagnostics", "job_entry_id")


def cmd_show(args: argparse.Namespace) -> int:
    from ..bi.engine import catalog

    found = catalog.entry(args.slug, _directory(args))
    if found.problem:
        raise CommandError(found.problem)
    assert found.metadata is not None  # read whenever the item has no problem
    logs = log_ids([found])
    put("model", dict(_record(found, logs), folder=str(found.folder), metadata=found.metadata))
    meta = dict(found.metadata)
    # Room for a value beside the widest key of its table (26 columns: the diagnostics' keys).
    room = max(30, terminal_width() - 27)
    columns = [f"{c.get('name')} ({c.get('dtype')})" for c in meta.get("columns") or []]
    _table(None, [
        ("slug:", found.slug), ("kind:", found.kind), ("folder:", found.folder),
        ("owner:", _owner(found) or "-"), ("file owner:", found.owner or "-"), ("size:", size_text(found.bytes)),
        ("seal:", "every file matches its digest"),
    ] + ([("job log id:", logs.get(meta["job_entry_id"], "- (not in the job log)"))]
         if meta.get("job_entry_id") else [])
      + [(f"{key}:", value_text(value, room)) for key, value in meta.items() if key not in _PLACED]
      + ([("columns:", value_text(columns, room))] if columns else []))
    if isinstance(meta.get("diagnostics"), dict):
        say("diagnostics (of the hold-out part):")
        _table(None, diagnostics_lines(meta["diagnostics"], room))
    records = meta.get("metrics") or []
    if records:
        say()
        say("evaluation:")
        from .leaderboard import show_evaluation

        show_evaluation(records, meta)  # it ends with an empty line
    else:
        say()
    say("--json gives every figure in full (ROC points, rules, importances)")
    return 0


def cmd_remove(args: argparse.Namespace) -> int:
    from ..bi.engine import catalog

    removed: List[dict] = []
    put("removed", removed)
    for slug in args.slugs:
        found = catalog.remove(slug, _directory(args))
        removed.append(_record(found, {}))
        say(f"removed {found.slug} ({size_text(found.bytes)})")
    return 0


def cmd_prune(args: argparse.Namespace) -> int:
    from ..bi.engine import catalog

    try:
        age = catalog.parse_age(args.older_than)
    except ValueError as error:
        raise CommandError(str(error)) from None
    old = catalog.prune(age, _directory(args), dry_run=args.dry_run)
    put("dry_run", bool(args.dry_run))
    put("removed", [_record(e, {}) for e in old])
    verb = "would remove" if args.dry_run else "removed"
    for found in old:
        say(f"{verb} {found.slug} ({size_text(found.bytes)}, created {utc_text(found.created)} UTC)")
    say(f"{verb} {len(old)}, {size_text(sum(e.bytes for e in old))} in all")
    return 0


def _add_directory(parser: argparse.ArgumentParser) -> None:
    # Suppressed default: the same option after 'models' and after 'models show' both count.
    parser.add_argument(
        "--model-directory", metavar="DIR", default=argparse.SUPPRESS,
        help="folder of stored models, or a URL such as s3://bucket/prefix "
             "(default: $KESTROVE_MODEL_DIR or KESTROVE_HOME/models)",
    )


def register(commands: Any) -> None:
    models = commands.group(
        "models", "list, show, remove or prune stored models and feature encoders",
        "List the stored models and feature encoders; alone, the same as 'models list'.",
        handler=cmd_list,
    )
    _add_directory(models.parser)
    models.parser.add_argument("--kind", choices=_KINDS, default=argparse.SUPPRESS,
                               help="only models, or only feature encoders (fe)")

    sub = models.add("list", cmd_list, "List the stored models and feature encoders, newest first.")
    _add_directory(sub)
    sub.add_argument("--kind", choices=_KINDS, default=argparse.SUPPRESS,
                     help="only models, or only feature encoders (fe)")

    sub = models.add("show", cmd_show, "Show the metadata and evaluation table of one stored item; its whole folder is checked.")
    sub.add_argument("slug", metavar="SLUG")
    _add_directory(sub)

    sub = models.add("remove", cmd_remove, "Delete stored items, damaged ones too.")
    sub.add_argument("slugs", metavar="SLUG", nargs="+")
    _add_directory(sub)

    sub = models.add("prune", cmd_prune, "Delete the stored items older than an age, and what interrupted saves left.")
    sub.add_argument("--older-than", required=True, metavar="AGE", help="age such as 30d, 12h or 2w")
    sub.add_argument("--dry-run", action="store_true", help="only say what would be removed")
    _add_directory(sub)
