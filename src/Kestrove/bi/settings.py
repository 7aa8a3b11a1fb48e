"""Settings of the package, all read from ``KESTROVE_*`` environment variables.

Every setting is read when it is used, so a test or a long-lived process may change the
environment between calls. ``with Kestrove.settings(time_budget=40):`` overrides them for
the code it runs, in this thread or task only (see :func:`override`).

=============================  ==============================================================
Variable                       Meaning (default)
=============================  ==============================================================
``KESTROVE_HOME``              Folder for everything the package writes: database, models,
                               outbox, journal (the user's data directory, from platformdirs);
                               created with mode 0700.
``KESTROVE_DATABASE_URL``      SQLAlchemy URL of the application database (an SQLite file
                               ``kestrove.db`` under ``KESTROVE_HOME``).
``KESTROVE_MODEL_DIR``         Default model directory when a job gives none
                               (``KESTROVE_HOME/models``): a folder, or an fsspec URL such as
                               ``s3://bucket/prefix`` (needs the ``s3`` extra).
``KESTROVE_S3_ENDPOINT_URL``   Endpoint of an S3-compatible server for ``s3://`` model
                               directories (unset: AWS itself). Credentials, region and the
                               rest come from the standard AWS environment variables and
                               config files; the package never stores or logs them.
``KESTROVE_MAX_MODEL_MB``      Largest stored objects file that loading reads, in megabytes
                               (4096), and the most its deflated contents may unpack to; a
                               larger one is refused before it is read.
``KESTROVE_MAX_INPUT_MB``      Largest data file a job reads, in megabytes (the memory this
                               process can still take, from the system and its cgroup, over 8:
                               a sparse CSV takes 7 times its size once read); a larger one is
                               refused before it is read, as a failed job; a Parquet file by the
                               values its footer says it holds. A device or FIFO is refused, as
                               its size is unknown. Unset and the memory unknown: no limit.
``KESTROVE_CSV_FORMULAS``      ``escape`` (the default) or ``keep``: whether text cells of the
                               CSV files the command writes that begin with ``=``, ``+``, ``-``,
                               ``@``, tab or carriage return get a leading ``'``, so that a
                               spreadsheet shows them as text instead of running them.
``KESTROVE_SECRET_KEY``        Key that encrypts stored mail refresh tokens (a Fernet key,
                               urlsafe base64 of 32 bytes). Required only to read or write them.
``KESTROVE_SMTP_HOST``         SMTP server for error mail; unset: mail goes to the outbox.
``KESTROVE_SMTP_PORT``         SMTP port (587; 465 with ``ssl``, 25 with ``none``).
``KESTROVE_SMTP_SECURITY``     ``starttls``, ``ssl`` or ``none`` (``starttls``); with ``none`` a
                               login is sent in clear, so keep it for a local relay.
``KESTROVE_SMTP_USER``         SMTP login (none).
``KESTROVE_SMTP_PASSWORD``     SMTP password (none); never logged.
``KESTROVE_SMTP_SENDER``       From address (``kestrove@localhost``).
``KESTROVE_SMTP_TIMEOUT``      Seconds allowed for one delivery, retries included (30).
``KESTROVE_TOKEN``             Access token used by the ``kestrove`` command.
``KESTROVE_METRIC``            Cross-validated metric that ranks the candidate algorithms
                               (``accuracy`` for classification, but ``log_loss`` where a class
                               holds under 10 % of the rows: there accuracy barely tells
                               candidates apart, and balanced accuracy trades many right answers
                               for a few; the run's notes say so. ``r2`` for regression); one of
                               accuracy, precision, recall, f1, roc_auc, balanced_accuracy,
                               macro_precision, macro_recall, macro_f1, log_loss, r2, rmse, mae.
                               A metric of the other kind of task leaves that task's default.
                               The command's ``--metric`` sets it for one run.
``KESTROVE_CANDIDATES_MB``     Room in a model slug for the search's other candidates, by their
                               pickled size in megabytes (the chosen model's own pickled size,
                               at least 8): best first, those that do not fit are left out.
``KESTROVE_N_JOBS``            Threads the engine may run at once, native thread pools included
                               (the cores the process may run on: its affinity mask, capped by
                               its cgroup's CPU quota).
``KESTROVE_TIME_BUDGET``       Seconds a training run may take, search and final fit included
                               (picked from the data's size and logged: 60 s plus a second per
                               50,000 cells, at most 900 s).
``KESTROVE_DASK_SCHEDULER``    Address of a Dask scheduler (``tcp://host:8786``) whose workers
                               run the search's evaluations (unset: the search runs here).
                               Needs the ``dask`` extra on this machine and the same Kestrove on
                               every worker.
``KESTROVE_DASK_TIMEOUT``      Seconds allowed to reach that scheduler and find a worker (5).
``KESTROVE_PREDICTIONS``       Folder or URL that the predictions for a Parquet dataset (a folder
                               or ``s3://`` URL scored on that cluster) are written to, as Parquet
                               (``<dataset>-predictions``); it must not hold files yet.
``KESTROVE_INCLUDE``           Learners the search may try, comma-separated, named as the
                               leaderboard shows them (unset: every learner).
``KESTROVE_EXCLUDE``           Learners the search leaves out, comma-separated.
``KESTROVE_PROGRESS``          ``0`` turns off the progress bar that training shows on a
                               terminal (its step lines go to the engine's logger at INFO).
``KESTROVE_LABEL_LEVEL``       The class that a classification run's precision, recall, f1 and
                               roc_auc describe when the run names no label level: ``frequent``
                               (the default of the jobs: the most frequent class) or ``minority``
                               (the least frequent, the default of the ``kestrove`` command and
                               of the estimators).
``KESTROVE_REPLAY_ON_START``   ``0`` stops a job from writing out, when it starts, the job-log
                               rows and mail that the local journal kept while the database
                               was away (``1``); ``kestrove logs --replay`` writes them then.
=============================  ==============================================================
"""

from __future__ import annotations

import os
import re
from contextvars import ContextVar
from pathlib import Path
from types import MappingProxyType
from typing import Any, List, Mapping, Optional, Union

PREFIX = "KESTROVE_"
# A scheme of two or more letters, so that a Windows path such as C:\models stays a path.
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]+://")


#: The settings documented above, without the prefix.
NAMES = (
    "HOME", "DATABASE_URL", "MODEL_DIR", "S3_ENDPOINT_URL", "MAX_MODEL_MB", "MAX_INPUT_MB",
    "CSV_FORMULAS", "SECRET_KEY", "SMTP_HOST", "SMTP_PORT", "SMTP_SECURITY", "SMTP_USER",
    "SMTP_PASSWORD", "SMTP_SENDER", "SMTP_TIMEOUT", "TOKEN", "METRIC", "CANDIDATES_MB",
    "N_JOBS", "TIME_BUDGET", "DASK_SCHEDULER", "DASK_TIMEOUT", "INCLUDE", "EXCLUDE", "PROGRESS",
    "LABEL_LEVEL",
    "REPLAY_ON_START",
    "PREDICTIONS",
)

# Per thread and task, unlike os.environ: a run in one thread never sees another's values.
_overrides: ContextVar[Mapping[str, Optional[str]]] = ContextVar("kestrove_settings", default=MappingProxyType({}))


def get(name: str, default: Optional[str] = None) -> Optional[str]:
    """The value of ``KESTROVE_<name>`` (or of an :func:`override` around the caller), or
    ``default`` when unset or empty."""
    given = _overrides.get()
    value = given[name] if name in given else os.environ.get(PREFIX + name)
    return value if value else default


def _text(value: Any) -> Optional[str]:
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (list, tuple)):
        return ",".join(map(str, value))
    return str(value)


class override:
    """Settings by lowercase name (``time_budget=40``, ``include=["Naive Bayes"]``) for the
    span of the ``with`` block, over the environment; ``None`` unsets one for the span.

    Numbers are given as their text, lists comma-separated, booleans as 1 or 0. An unknown
    name raises ``TypeError`` at once, naming the known ones.
    """

    def __init__(self, **values: Any) -> None:
        unknown = [key for key in values if key.upper() not in NAMES or key != key.lower()]
        if unknown:
            raise TypeError(f"unknown setting{'s' if len(unknown) > 1 else ''} "
                            f"{', '.join(map(repr, unknown))}; the settings are "
                            f"{', '.join(n.lower() for n in NAMES)}")
        self.values = {key.upper(): _text(value) for key, value in values.items()}
        self._tokens: List[Any] = []

    def __enter__(self) -> "override":
        # Merged at entry, over whatever overrides are in force then.
        self._tokens.append(_overrides.set({**_overrides.get(), **self.values}))
        return self

    def __exit__(self, *exc: Any) -> None:
        _overrides.reset(self._tokens.pop())


def _home_path() -> Path:
    configured = get("HOME")
    if configured:
        return Path(configured).expanduser()
    import platformdirs

    return Path(platformdirs.user_data_dir("kestrove", appauthor=False))


def home() -> Path:
    """The folder that holds everything the package writes; created on demand."""
    return private_dir(_home_path())


def private_dir(path: Path) -> Path:
    """``path``, created for its owner alone (mode 0700) when it does not exist yet.

    A folder that exists keeps its mode: it may be one the user chose to share.
    """
    if not path.is_dir():
        path.parent.mkdir(parents=True, exist_ok=True)
        try:
            path.mkdir(mode=0o700)
        except FileExistsError:
            pass  # made by another process just now
    return path


def database_url() -> str:
    configured = get("DATABASE_URL")
    if configured:
        return configured
    return "sqlite:///" + (home() / "kestrove.db").as_posix()


def is_url(text: str) -> bool:
    """Whether ``text`` names a store by URL (``s3://bucket/prefix``) rather than a folder."""
    return bool(_URL.match(text))


def model_dir(create: bool = True) -> Union[Path, str]:
    """The default model directory; with ``create`` false it is only named, not made.

    A URL is returned as it is given: the object store behind it is opened by the engine.
    """
    configured = get("MODEL_DIR")
    if configured and is_url(configured):
        return configured
    if configured:
        path = Path(configured).expanduser()
    elif create:
        path = home() / "models"
    else:
        path = _home_path() / "models"
    if create:
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
    return path


def outbox_dir() -> Path:
    return home() / "outbox"
