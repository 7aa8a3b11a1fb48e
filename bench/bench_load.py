"""Jobs per second with many processes running train jobs at once against one database.

Each process builds and runs its share of train jobs (token check at construction, one
job-log row per run) with an engine stand-in that answers at once, so the figure is the
cost of the job frame and the database, not of modelling. The clock runs from the moment
every process has imported everything until the last one is done.

    python bench/bench_load.py [--processes 8] [--jobs 250] [--postgres-url URL] [--no-postgres]

Without --postgres-url a throwaway PostgreSQL cluster is started on loopback (as the tests
do); without PostgreSQL binaries that row is left out, saying why.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import List, Optional


def worker(jobs: int, token: str) -> int:
    import pandas as pd

    import Kestrove.Quillon as Q

    result = {"model result": {"model_evaluation_results": [{"accuracy": 1.0}], "model_slug": "s"}}

    class FastEngine:
        def __init__(self, **options):
            pass

        def fit(self):
            return result

    Q.KestroveQuillon = FastEngine
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [0, 1, 0]})
    print("ready", flush=True)
    sys.stdin.readline()
    real_stdout, sys.stdout = sys.stdout, open(os.devnull, "w")  # the evaluation tables
    failed = 0
    for _ in range(jobs):
        status = Q.train("y", frame, token).fit()[-1]
        failed += status["completion status"] != "success"
    sys.stdout = real_stdout
    print(json.dumps({"failed": failed}), flush=True)
    return 0


def make_token(url: str) -> str:
    from Kestrove.bi import database
    from Kestrove.bi.admin import auth

    db = database.get_db_session()
    try:
        user = auth.create_user(db, f"bench-{time.time_ns()}@example.org", f"bench-{time.time_ns()}")
        token, _ = auth.issue_token(db, user.user_id)
        db.commit()
    finally:
        db.close()
    database.dispose_engine()
    return token


def measure(url: str, processes: int, jobs: int) -> tuple:
    """(jobs per second, failed runs, rows added) for `processes` × `jobs` runs on `url`."""
    from sqlalchemy import func, select

    from Kestrove.bi import database, models

    os.environ["KESTROVE_DATABASE_URL"] = url
    token = make_token(url)
    with database.get_db_session() as db:
        rows_before = db.scalar(select(func.count()).select_from(models.Log))
    database.dispose_engine()
    command = [sys.executable, __file__, "--worker", str(jobs), token]
    children = [
        subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for _ in range(processes)
    ]
    for child in children:
        if child.stdout.readline() != "ready\n":
            raise RuntimeError("a worker did not start")
    start = time.perf_counter()
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    outputs = [child.communicate()[0] for child in children]
    elapsed = time.perf_counter() - start
    if any(child.returncode != 0 for child in children):
        raise RuntimeError("a worker failed")
    failed = sum(json.loads(out.strip().splitlines()[-1])["failed"] for out in outputs)
    with database.get_db_session() as db:
        rows = db.scalar(select(func.count()).select_from(models.Log)) - rows_before
    database.dispose_engine()
    return processes * jobs / elapsed, failed, rows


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
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--worker"]:
        return worker(int(argv[1]), argv[2])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=8, help="processes at once (8)")
    parser.add_argument("--jobs", type=int, default=250, help="jobs per process (250)")
    parser.add_argument("--postgres-url", help="an existing PostgreSQL database to use")
    parser.add_argument("--no-postgres", action="store_true", help="SQLite only")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="kestrove-bench-") as tmp:
        os.environ["KESTROVE_HOME"] = tmp
        targets = {"sqlite": "sqlite:///" + (Path(tmp) / "bench.db").as_posix()}
        server = None
        if args.postgres_url:
            targets["postgresql"] = args.postgres_url
        elif not args.no_postgres:
            server = start_postgres()
            if server is not None:
                targets["postgresql"] = server.create_database()
        try:
            print(f"{args.processes} processes x {args.jobs} train jobs, engine stand-in, one log row per job")
            print(f"{'database':<12}{'jobs/s':>10}{'seconds':>10}{'failed':>8}{'rows':>8}")
            for label, url in targets.items():
                rate, failed, rows = measure(url, args.processes, args.jobs)
                seconds = args.processes * args.jobs / rate
                print(f"{label:<12}{rate:>10.0f}{seconds:>10.2f}{failed:>8}{rows:>8}")
        finally:
            if server is not None:
                server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
