"""Many processes running jobs at once against one database: no row lost or doubled, no exception out."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from sqlalchemy import func, select

from Kestrove.bi import database, models
from Kestrove.bi.admin import auth

PROCESSES = 8
JOBS = 250

# One worker process: waits for "go" on stdin, then builds and runs JOBS train jobs, each on
# platform "azure" so that the job log's file_name is the job's own "worker-job" name.
WORKER = textwrap.dedent(
    """
    import json, os, sys
    import pandas as pd
    import Kestrove.Quillon as Q

    RESULT = {"model result": {"model_evaluation_results": [{"accuracy": 1.0}], "model_slug": "s"}}

    class FastEngine:
        def __init__(self, **options):
            pass

        def fit(self):
            return RESULT

    Q.KestroveQuillon = FastEngine
    worker, jobs, token, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [0, 1, 0]})
    print("ready", flush=True)
    sys.stdin.readline()
    sys.stdout = open(os.devnull, "w")  # the evaluation tables
    report = {"success": 0, "other": [], "raised": []}
    for job in range(jobs):
        try:
            result = Q.train("y", frame, token, platform="azure", filename=f"{worker}-{job}").fit()
        except BaseException as error:
            report["raised"].append(repr(error))
            continue
        if isinstance(result, tuple) and result[-1].get("completion status") == "success":
            report["success"] += 1
        else:
            report["other"].append(repr(result)[:300])
    with open(out, "w") as f:
        json.dump(report, f)
    """
)


# SQLite in every run; PostgreSQL as a further variant (--all-variants, as CI runs it).
@pytest.mark.slow
@pytest.mark.parametrize("db_url", [
    "sqlite", pytest.param("postgres", marks=[pytest.mark.postgres, pytest.mark.variant]),
], indirect=True)
def test_processes_running_jobs_at_once_log_each_job_exactly_once(db_url, tmp_path: Path):
    db = database.get_db_session()
    try:
        user = auth.create_user(db, "load@example.org", "load")
        token, _ = auth.issue_token(db, user.user_id)
        db.commit()
    finally:
        db.close()
    database.dispose_engine()  # the workers open their own

    reports = [tmp_path / f"worker-{w}.json" for w in range(PROCESSES)]
    workers = [
        subprocess.Popen(
            [sys.executable, "-c", WORKER, str(w), str(JOBS), token, str(reports[w])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )  # fmt: skip
        for w in range(PROCESSES)
    ]
    try:
        for worker in workers:  # every process has imported everything before any job starts
            assert worker.stdout.readline() == "ready\n", worker.communicate(timeout=60)[1]
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        errors = [worker.communicate(timeout=300)[1] for worker in workers]
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
    assert [w.returncode for w in workers] == [0] * PROCESSES, errors

    for path in reports:
        report = json.loads(path.read_text())
        assert report == {"success": JOBS, "other": [], "raised": []}, path.name

    db = database.get_db_session()
    try:
        names = db.scalars(select(models.Log.file_name)).all()
        statuses = db.execute(select(models.Log.run_status, func.count()).group_by(models.Log.run_status)).all()
        keys = db.scalar(select(func.count(func.distinct(models.Log.log_id))))
    finally:
        db.close()
    assert len(names) == PROCESSES * JOBS == 2000
    assert sorted(names) == sorted(f"{w}-{j}" for w in range(PROCESSES) for j in range(JOBS))
    assert statuses == [("success", 2000)] and keys == 2000
