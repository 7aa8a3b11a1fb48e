"""Data files the jobs cannot take: refused early, with a message, as a failed job."""

from __future__ import annotations

import mailbox
import os
import subprocess
import sys
import time

import pandas as pd
import pytest
from sqlalchemy import create_engine, select
from testkit import make_account

import Kestrove.Quillon as Q
from Kestrove.bi import models
from Kestrove.bi.engine import io
from Kestrove.bi.engine.errors import DataError


def test_duplicate_column_check_is_linear_in_the_header():
    # 100,000 names: a check that compares every name with every other takes minutes.
    names = [f"c{i}" for i in range(100_000)] + ["c7", "c99"]
    frame = pd.DataFrame([range(len(names))], columns=names)
    started = time.perf_counter()
    with pytest.raises(DataError, match=r"duplicate column names: c7, c99$"):
        io.read_table(frame, "train_data")
    assert time.perf_counter() - started < 20


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "small.csv"
    rows = [f"{i},{i % 3},{'yes' if i % 2 else 'no'}" for i in range(200)]
    path.write_text("x,z,y\n" + "\n".join(rows) + "\n")  # 2 KB or so
    return path


@pytest.mark.parametrize(
    "setting, memory, refused",
    [
        ("0.001", None, "more than the 1.0 KB that KESTROVE_MAX_INPUT_MB allows"),  # the setting wins
        (None, 8 * 1024, "more than the 1.0 KB that the free memory allows (a file may take 8 times"),
        ("1", 1024, None),  # the setting allows what memory alone would not
        (None, None, None),  # memory unknown: no guard
    ],
)
def test_input_size_guard_weighs_the_file_against_the_memory_left(data_file, monkeypatch, setting, memory, refused):
    if setting is None:
        monkeypatch.delenv("KESTROVE_MAX_INPUT_MB", raising=False)
    else:
        monkeypatch.setenv("KESTROVE_MAX_INPUT_MB", setting)
    monkeypatch.setattr(io, "available_memory", lambda: memory)
    if refused is None:
        assert len(io.read_table(str(data_file), "train_data")) == 200
    else:
        with pytest.raises(DataError) as caught:
            io.read_table(str(data_file), "train_data")
        assert str(caught.value).startswith("train_data: the file 'small.csv' is ")
        assert refused in str(caught.value)


def test_available_memory_is_found_here():
    with open("/proc/meminfo") as handle:
        total = next(int(line.split()[1]) * 1024 for line in handle if line.startswith("MemTotal:"))
    found = io.available_memory()
    assert found is not None and 0 < found <= total


def _rows(url):
    engine = create_engine(url)
    try:
        with engine.connect() as connection:
            return [tuple(r) for r in connection.execute(select(models.Log.run_status, models.Log.file_name))]
    finally:
        engine.dispose()


@pytest.mark.parametrize("job", ["train", "fe"])
def test_too_large_a_file_fails_the_job_with_its_row_and_mail(job, db_url, kestrove_home, data_file, monkeypatch):
    monkeypatch.setenv("KESTROVE_MAX_INPUT_MB", "0.001")
    monkeypatch.setenv("KESTROVE_TIME_BUDGET", "5")  # before the guard, the job trained on the file
    token = make_account().token
    if job == "train":
        result = Q.train("y", str(data_file), token, model_directory=str(kestrove_home / "models")).fit()
    else:
        result = Q.AutoFE("y", str(data_file), token, model_directory=str(kestrove_home / "models")).fit()
    status = result[-1]["completion status"]
    assert status.startswith("job failed : ") and "that KESTROVE_MAX_INPUT_MB allows" in status
    assert [s for s, _ in _rows(db_url)] == ["failure"]
    [mail] = mailbox.Maildir(str(kestrove_home / "outbox"), create=False)
    assert "KESTROVE_MAX_INPUT_MB" in mail.get_payload(decode=True).decode()


def _kestrove(*args, cwd, env):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVE_")}
    environment.update(env)
    return subprocess.run([sys.executable, "-m", "Kestrove", *args], cwd=str(cwd), env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)


def test_command_line_refuses_too_large_a_file_through_the_job(tmp_path, data_file):
    """Even where the command reads the file itself (fe, --sep), the job refuses it and logs it."""
    env = {"KESTROVE_HOME": str(tmp_path / "home"), "KESTROVE_TIME_BUDGET": "5"}
    assert _kestrove("user", "add", "ann@example.org", "ann", cwd=tmp_path, env=env).returncode == 0
    env["KESTROVE_TOKEN"] = _kestrove("token", "new", "ann", cwd=tmp_path, env=env).stdout.strip()
    env["KESTROVE_MAX_INPUT_MB"] = "0.001"
    for command in (["fe", str(data_file), "--target", "y"], ["train", str(data_file), "--target", "y", "--sep", ","]):
        done = _kestrove(*command, cwd=tmp_path, env=env)
        assert done.returncode == 1
        assert f"kestrove: error: the {command[0]} job failed: the file 'small.csv' is " in done.stderr
    forecast = _kestrove("forecast", str(data_file), "--column", "x", "--season", "2", "--fit", cwd=tmp_path, env=env)
    assert forecast.returncode == 1 and "KESTROVE_MAX_INPUT_MB allows" in forecast.stderr
    logs = _kestrove("logs", "--status", "failure", cwd=tmp_path, env=env).stdout.splitlines()
    assert len(logs) == 3  # the header and the two jobs; the forecast is no job
    assert len(os.listdir(tmp_path / "home" / "outbox" / "new")) == 2


def _not_regular(kind, tmp_path):
    path = tmp_path / "zero.csv"
    if kind == "device":
        path.symlink_to(os.devnull if not os.path.exists("/dev/zero") else "/dev/zero")
    else:
        os.mkfifo(path)  # no writer: opening it to read would block for ever
    return path


@pytest.mark.parametrize("kind", ["device", "fifo"])
def test_a_device_or_fifo_is_refused_before_anything_reads_it(kind, tmp_path, monkeypatch):
    path = _not_regular(kind, tmp_path)
    monkeypatch.setenv("KESTROVE_MAX_INPUT_MB", "100")
    with pytest.raises(DataError, match="'zero.csv' is not a regular file but a device, FIFO or socket"):
        io.read_table(str(path), "train_data")
    env = {"KESTROVE_HOME": str(tmp_path / "home"), "KESTROVE_TIME_BUDGET": "5", "KESTROVE_MAX_INPUT_MB": "100"}
    assert _kestrove("user", "add", "ann@example.org", "ann", cwd=tmp_path, env=env).returncode == 0
    env["KESTROVE_TOKEN"] = _kestrove("token", "new", "ann", cwd=tmp_path, env=env).stdout.strip()
    for command in (["fe", str(path), "--target", "y"], ["train", str(path), "--target", "y"],
                    ["train", str(path), "--target", "y", "--sep", ","],
                    ["forecast", str(path), "--column", "x", "--season", "2", "--fit"]):
        done = _kestrove(*command, cwd=tmp_path, env=env)
        assert done.returncode == 1 and "is not a regular file" in done.stderr, (command, done.stderr)
    assert len(os.listdir(tmp_path / "home" / "outbox" / "new")) == 3  # each job failed and mailed


def test_a_parquet_file_is_sized_by_what_its_footer_says_it_holds(tmp_path, monkeypatch):
    pytest.importorskip("pyarrow")
    path = tmp_path / "many.parquet"
    pd.DataFrame({c: pd.Series(0, index=range(1_000_000), dtype="int64") for c in "abc"}).to_parquet(path)
    assert path.stat().st_size < 256 * 1024  # 24 MB of values compress to next to nothing
    monkeypatch.setenv("KESTROVE_MAX_INPUT_MB", "1")
    with pytest.raises(DataError, match=r"'many.parquet' holds 22.9 MB of values once read .* more than the 1.0 MB"):
        io.read_table(str(path), "train_data")
    monkeypatch.setenv("KESTROVE_MAX_INPUT_MB", "30")
    assert io.read_table(str(path), "train_data").shape == (1_000_000, 3)
