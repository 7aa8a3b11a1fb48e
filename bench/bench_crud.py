"""Job-log throughput: crud.add_log + commit against the same insert written in Python.

Both paths run on one session per database, one commit per row, taking turns row by row.
The ratio is native rows/s over python rows/s (above 1: the native path is faster); the
last line gives the cost of the call alone, with the database taken out.

    python bench/bench_crud.py [--rows 2000] [--postgres-url URL] [--no-postgres]

Without --postgres-url a throwaway PostgreSQL cluster is started on loopback (as the tests
do); without PostgreSQL binaries that row is left out, saying why.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Callable, Dict, List, Optional

from sqlalchemy import delete
from sqlalchemy.orm import Session

from Kestrove.bi import crud, database, models, schemas


def add_log_python(db, token, log):
    """The plain-Python twin of crud.add_log, through the same ORM calls."""
    if token is not None and type(token) is not str:
        raise TypeError(
            "Argument 'token' has incorrect type (expected str, got %.200s)" % type(token).__name__
        )
    db_log = models.Log(
        request_type=log.request_type,
        units=log.units,
        request_datetime=log.request_datetime,
        response_datetime=log.response_datetime,
        file_name=log.file_name,
        file_size=log.file_size,
        token_id=log.token_id,
        user_id=log.user_id,
        platform=log.platform,
        run_status=log.run_status,
    )
    db.add(db_log)
    db.flush()
    return db_log.log_id


def make_entry() -> schemas.LogCreate:
    start = datetime.now(timezone.utc)
    return schemas.LogCreate(
        request_type="quillon-train-test",
        units=1,
        request_datetime=start,
        response_datetime=start + timedelta(seconds=3),
        file_name="train.csv",
        file_size="1.25 MB",
        token_id=7,
        user_id=3,
        platform="pypi",
        run_status="success",
    )


PATHS: Dict[str, Callable] = {"native": crud.add_log, "python": add_log_python}


def measure(url: str, rows: int) -> Dict[str, float]:
    """Rows per second of each path, `rows` calls of add + commit each.

    The two paths take turns row by row (native, python, python, native, ...), so a busy
    disk, server or machine slows both alike instead of swamping the difference.
    """
    entry = make_entry()
    db = Session(bind=database.get_engine(url))
    spent = {name: 0.0 for name in PATHS}
    try:
        for add in PATHS.values():  # warm the pool, caches and the server
            for _ in range(20):
                add(db, "token-text", entry)
                db.commit()
        for i in range(2 * rows):
            first, second = ("native", "python") if (i // 2) % 2 == 0 else ("python", "native")
            name = first if i % 2 == 0 else second
            add = PATHS[name]
            start = time.perf_counter()
            add(db, "token-text", entry)
            db.commit()
            spent[name] += time.perf_counter() - start
        db.execute(delete(models.Log))
        db.commit()
    finally:
        db.close()
    return {name: rows / seconds for name, seconds in spent.items()}


class _NullSession:
    def add(self, row):
        pass

    def flush(self):
        pass


class _NullLog:
    def __init__(self, **fields):
        self.log_id = 1


def call_cost(repeat: int = 5, number: int = 50000) -> Dict[str, float]:
    """Microseconds per call with the database taken out: a no-op session and a bare Log."""
    import timeit

    entry, db = make_entry(), _NullSession()
    saved = crud.models, globals()["models"]
    stand_in = type("models", (), {"Log": _NullLog})
    crud.models = globals()["models"] = stand_in
    try:
        return {
            name: min(timeit.repeat(lambda: add(db, "token-text", entry), number=number, repeat=repeat))
            / number
            * 1e6
            for name, add in (("native", crud.add_log), ("python", add_log_python))
        }
    finally:
        crud.models, globals()["models"] = saved


def start_postgres():
    """A throwaway cluster from the tests' helper, or None with the reason printed."""
    conftest = Path(__file__).resolve().parent.parent / "tests" / "conftest.py"
    spec = importlib.util.spec_from_file_location("_kestrove_test_conftest", conftest)
    helpers = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(helpers)
    try:
        server = helpers.PostgresServer()
        server.start()
    except (RuntimeError, OSError) as error:
        print(f"PostgreSQL left out: {error}")
        return None
    return server


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2000, help="rows per path and database (2000)")
    parser.add_argument("--postgres-url", help="an existing PostgreSQL database to use")
    parser.add_argument("--no-postgres", action="store_true", help="SQLite only")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="kestrove-bench-") as tmp:
        os.environ["KESTROVE_HOME"] = tmp
        targets = {
            # In memory: no disk wait, so the cost of the call itself shows most.
            "sqlite-mem": "sqlite://",
            "sqlite": "sqlite:///" + (Path(tmp) / "bench.db").as_posix(),
        }
        server = None
        if args.postgres_url:
            targets["postgresql"] = args.postgres_url
        elif not args.no_postgres:
            server = start_postgres()
            if server is not None:
                targets["postgresql"] = server.create_database()
        try:
            print(f"{args.rows} rows per path, add_log + commit per row, the paths interleaved")
            print(f"{'database':<12}{'native rows/s':>15}{'python rows/s':>15}{'native/python':>15}")
            for label, url in targets.items():
                result = measure(url, args.rows)
                print(
                    f"{label:<12}{result['native']:>15.0f}{result['python']:>15.0f}"
                    f"{result['native'] / result['python']:>15.3f}"
                )
            cost = call_cost()
            print(
                f"\ncall alone (no database): native {cost['native']:.2f} us, "
                f"python {cost['python']:.2f} us per add_log"
            )
        finally:
            database.dispose_engine()
            if server is not None:
                server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
