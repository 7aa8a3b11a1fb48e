"""The model store on S3: a local S3 server in a process of its own, scorers in others."""

from __future__ import annotations

import hashlib
import json
import os
import socket
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Dict, List

import numpy as np
import pandas as pd
import pytest
from testkit import clean_env

import Kestrove
from Kestrove.bi.engine import catalog
from Kestrove.bi.engine.errors import CorruptModelError, ModelNotFoundError, UnsafeModelError
from Kestrove.bi.master import KestroveQuillon
from Kestrove.bi.store import items, local, objectstore, seal

pytestmark = pytest.mark.s3
try:
    import moto.server  # noqa: F401
    import s3fs
except ImportError as missing:
    # The test extra installs both; under CI a missing one fails rather than skips.
    if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
        raise
    pytest.skip(f'the S3 tests need s3fs and moto ({missing}): pip install ".[test]"', allow_module_level=True)

BUCKET = "kestrove-test"
ALGORITHM = "Naive Bayes"  # seconds to train

# Scores the slug with the rows of a CSV file; the store comes from KESTROVE_MODEL_DIR.
SCORER = """
import json, sys
import pandas as pd
from Kestrove.bi.master import KestroveQuillon
rows = pd.read_csv(sys.argv[2], float_precision="round_trip")
out = KestroveQuillon(training_slug=sys.argv[1], test_data=rows).fit()["score result"]["predicted data"]
print(json.dumps({"label": out["predicted_label"].tolist(), "yes": out["probability_yes"].tolist()}))
"""

# Trains into KESTROVE_MODEL_DIR but dies, as if killed, once the manifest upload begins.
KILLED_SAVER = """
import os, sys
import numpy as np, pandas as pd
from Kestrove.bi.store import objectstore, seal
from Kestrove.bi.master import KestroveQuillon
upload = objectstore.ObjectStore._upload
def dying(self, source, key):
    if key.endswith("/" + seal.MANIFEST):
        os._exit(17)
    upload(self, source, key)
objectstore.ObjectStore._upload = dying
rng = np.random.default_rng(0)
rows = pd.DataFrame({"x1": rng.normal(size=60), "color": rng.choice(["red", "blue"], size=60)})
rows["label"] = np.where(rows["x1"] + (rows["color"] == "red") > 0.5, "yes", "no")
KestroveQuillon(target="label", train_data=rows, prediction_algorithm=sys.argv[1]).fit()
"""


def frame(n=60, seed=0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"x1": rng.normal(size=n), "color": rng.choice(["red", "blue"], size=n)})
    data["label"] = np.where(data["x1"] + (data["color"] == "red") > 0.5, "yes", "no")
    return data


def _port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _listening(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    """A local S3 server with one bucket; fake credentials and its endpoint in the environment."""
    aws = tmp_path_factory.mktemp("aws")
    with pytest.MonkeyPatch.context() as mp:
        for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "AWS_ENDPOINT_URL",
                     "AWS_ENDPOINT_URL_S3", "KESTROVE_MODEL_DIR", "KESTROVE_MAX_MODEL_MB"):
            mp.delenv(name, raising=False)
        # Never a developer's own account: no config files, no instance metadata.
        mp.setenv("AWS_CONFIG_FILE", str(aws / "config"))
        mp.setenv("AWS_SHARED_CREDENTIALS_FILE", str(aws / "credentials"))
        mp.setenv("AWS_EC2_METADATA_DISABLED", "true")
        mp.setenv("AWS_ACCESS_KEY_ID", "testing")
        mp.setenv("AWS_SECRET_ACCESS_KEY", "testing")
        mp.setenv("AWS_DEFAULT_REGION", "us-east-1")
        log = aws / "server.log"
        for _ in range(3):  # the port may be taken between probing and binding
            port = _port()
            with open(log, "wb") as output:
                server = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                                          stdout=output, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 30
            while server.poll() is None and not _listening(port) and time.monotonic() < deadline:
                time.sleep(0.1)
            if server.poll() is None and _listening(port):
                break
            server.kill()
            server.wait()
        else:
            pytest.fail(f"the local S3 server did not start: {log.read_text(errors='replace')[-2000:]}")
        endpoint = f"http://127.0.0.1:{port}"
        mp.setenv("KESTROVE_S3_ENDPOINT_URL", endpoint)
        try:
            fs = s3fs.S3FileSystem(client_kwargs={"endpoint_url": endpoint}, use_listings_cache=False)
            fs.mkdir(BUCKET)
            yield fs
        finally:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


@pytest.fixture(scope="module")
def shelf(s3):
    """A model trained into the bucket, and the predictions its training run made."""
    url = f"s3://{BUCKET}/shelf"
    test = frame(25, seed=3).drop(columns="label")
    result = KestroveQuillon(target="label", train_data=frame(), test_data=test,
                             prediction_algorithm=ALGORITHM, model_directory=url).fit()
    return url, result["model result"]["model_slug"], test, result["score result"]["predicted data"]


@pytest.fixture
def stored(s3, shelf, request):
    """A copy of the shelf's model under a prefix of the test's own, free to damage."""
    source, slug, _, _ = shelf
    prefix = f"{BUCKET}/{request.node.name.replace('[', '-').replace(']', '')}-{time.monotonic_ns()}"
    s3.copy(f"{source[5:]}/{slug}", f"{prefix}/{slug}", recursive=True)
    return f"s3://{prefix}", prefix, slug


def scorer_env(tmp_path: Path, url: str) -> Dict[str, str]:
    """A process that shares nothing with this one but the bucket: a new home, new folder."""
    home = tmp_path / f"home-{time.monotonic_ns()}"
    home.mkdir()
    env = clean_env(home)
    env.update(KESTROVE_MODEL_DIR=url,
               KESTROVE_S3_ENDPOINT_URL=os.environ["KESTROVE_S3_ENDPOINT_URL"], KESTROVE_N_JOBS="1")
    return env


def start_scorer(tmp_path: Path, url: str, slug: str, rows: pd.DataFrame) -> subprocess.Popen:
    env = scorer_env(tmp_path, url)
    data = Path(env["KESTROVE_HOME"]) / "rows.csv"
    rows.to_csv(data, index=False)
    return subprocess.Popen([sys.executable, "-c", SCORER, slug, str(data)], env=env, cwd=env["KESTROVE_HOME"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def outcome(process: subprocess.Popen) -> dict:
    out, err = process.communicate(timeout=180)
    assert process.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def assert_same(scored: dict, predicted: pd.DataFrame):
    assert scored["label"] == predicted["predicted_label"].tolist()
    np.testing.assert_array_equal(scored["yes"], predicted["probability_yes"].to_numpy())


def test_another_process_scores_what_was_stored(s3, shelf, tmp_path):
    url, slug, test, predicted = shelf
    assert sorted(p.rsplit("/", 1)[1] for p in s3.find(f"{url[5:]}/{slug}")) == \
        [seal.MANIFEST, seal.METADATA, seal.OBJECTS]
    assert_same(outcome(start_scorer(tmp_path, url, slug, test)), predicted)
    model = Kestrove.load_model(slug, model_directory=url)
    np.testing.assert_array_equal(model.predict_proba(test)[:, 1], predicted["probability_yes"])


def test_concurrent_scorers_of_one_slug_agree(shelf, tmp_path):
    url, slug, test, predicted = shelf
    scorers = [start_scorer(tmp_path, url, slug, test) for _ in range(3)]
    for scored in [outcome(p) for p in scorers]:
        assert_same(scored, predicted)


def test_a_killed_save_leaves_nothing_a_reader_accepts(s3, tmp_path):
    url = f"s3://{BUCKET}/killed"
    env = scorer_env(tmp_path, url)
    died = subprocess.run([sys.executable, "-c", KILLED_SAVER, ALGORITHM], env=env, cwd=env["KESTROVE_HOME"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    assert died.returncode == 17, died.stderr
    (folder,) = s3.ls(url[5:])
    slug = folder.rsplit("/", 1)[1]
    assert sorted(p.rsplit("/", 1)[1] for p in s3.find(folder)) == [seal.METADATA, seal.OBJECTS]

    for read in (items.read_metadata, items.load):
        with pytest.raises(ModelNotFoundError, match=f"'{slug}' in {url} is not complete: it has no manifest.json"):
            read(url, slug, "model")
    (listed,) = catalog.entries(url)
    assert listed.slug == slug and listed.metadata is None and "is not complete" in listed.problem
    # Within the hour it may be a save that still runs; after it, prune removes it.
    assert catalog.prune(timedelta(days=30), url) == [] and s3.ls(url[5:]) == [folder]
    later = datetime.now(timezone.utc) + timedelta(seconds=local.STALE_AFTER_S + 60)
    assert catalog.prune(timedelta(days=30), url, now=later) == []
    assert s3.find(url[5:]) == []
    with pytest.raises(ModelNotFoundError, match="nothing is stored as"):
        catalog.entry(slug, url)


def test_a_save_that_fails_at_the_manifest_removes_what_it_uploaded(s3, monkeypatch):
    url = f"s3://{BUCKET}/failed"
    upload = objectstore.ObjectStore._upload

    def failing(self, source, key):
        if key.endswith("/" + seal.MANIFEST):
            raise ConnectionResetError("connection reset by peer")
        upload(self, source, key)

    monkeypatch.setattr(objectstore.ObjectStore, "_upload", failing)
    with pytest.raises(ConnectionResetError):
        items.save(url, "model", {"model": [1, 2, 3]}, {})
    assert s3.find(url[5:]) == []


def _rewrite(name, change):
    def damage(fs, folder):
        fs.pipe_file(f"{folder}/{name}", change(fs.cat_file(f"{folder}/{name}")))
    return damage


def _flip(data: bytes) -> bytes:
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 1]) + data[middle + 1:]


def _metadata_edit(data: bytes) -> bytes:
    meta = json.loads(data)
    meta["classes"] = meta["classes"][::-1]
    return json.dumps(meta).encode()


def _objects_as_folder(fs, folder):
    fs.rm_file(f"{folder}/{seal.OBJECTS}")
    fs.pipe_file(f"{folder}/{seal.OBJECTS}/part", b"x")


@pytest.mark.parametrize("damage, error, message", [
    (_rewrite(seal.OBJECTS, _flip), CorruptModelError, "objects.skops of .* does not match its seal"),
    (_rewrite(seal.METADATA, _metadata_edit), CorruptModelError, "metadata.json of .* does not match its seal"),
    (lambda fs, f: fs.pipe_file(f"{f}/extra.py", b"print(1)"), CorruptModelError,
     r"files that its seal does not cover \(extra.py\)"),
    (lambda fs, f: fs.pipe_file(f"{f}/sub/extra", b"1"), CorruptModelError, r"seal does not cover \(sub\)"),
    (_objects_as_folder, UnsafeModelError, "objects.skops of .* is a folder; a stored item holds files only"),
    (lambda fs, f: fs.rm_file(f"{f}/{seal.MANIFEST}"), ModelNotFoundError, "is not complete"),
], ids=["objects", "metadata", "extra-file", "extra-folder", "objects-folder", "no-manifest"])
def test_what_changed_after_publishing_is_refused(s3, stored, damage, error, message):
    url, prefix, slug = stored
    damage(s3, f"{prefix}/{slug}")
    for read in (items.read_metadata, items.load):
        with pytest.raises(error, match=message):
            read(url, slug, "model")


def test_objects_over_the_limit_or_of_another_size_are_refused_unread(s3, stored, monkeypatch):
    url, prefix, slug = stored
    folder = f"{prefix}/{slug}"
    # Sealed afresh, so that only the size can refuse it.
    big = os.urandom(2 << 20)
    s3.pipe_file(f"{folder}/{seal.OBJECTS}", big)
    manifest = json.loads(s3.cat_file(f"{folder}/{seal.MANIFEST}"))
    manifest["files"][seal.OBJECTS] = {"bytes": len(big), "sha256": hashlib.sha256(big).hexdigest()}
    s3.pipe_file(f"{folder}/{seal.MANIFEST}", json.dumps(manifest).encode())
    monkeypatch.setenv("KESTROVE_MAX_MODEL_MB", "1")
    store = items.open_store(url, create=False)
    fetched: List[str] = []
    cat_file = store.fs.cat_file
    monkeypatch.setattr(store.fs, "cat_file", lambda path, **kw: fetched.append(path) or cat_file(path, **kw))
    with pytest.raises(UnsafeModelError, match=r"objects.skops .* more than the limit of 1048576 bytes \(KESTROVE_MAX_MODEL_MB\)"):
        items.load(url, slug, "model")
    assert fetched and not [p for p in fetched if p.endswith(seal.OBJECTS)]
    monkeypatch.setenv("KESTROVE_MAX_MODEL_MB", "3")
    with pytest.raises(CorruptModelError, match="stored objects of .* cannot be read"):
        items.load(url, slug, "model")  # within the limit: read, and refused as no archive
    assert [p for p in fetched if p.endswith(seal.OBJECTS)]
    # A size other than the sealed one shows in the listing: refused before it is fetched.
    manifest["files"][seal.OBJECTS]["bytes"] += 1
    s3.pipe_file(f"{folder}/{seal.MANIFEST}", json.dumps(manifest).encode())
    fetched.clear()
    with pytest.raises(CorruptModelError, match="objects.skops of .* does not match its seal"):
        items.load(url, slug, "model")
    assert fetched and not [p for p in fetched if p.endswith(seal.OBJECTS)]


def test_the_models_command_on_a_bucket(stored, tmp_path):
    url, _, slug = stored
    env = scorer_env(tmp_path, url)

    def kestrove(*args):
        done = subprocess.run([sys.executable, "-m", "Kestrove", *args], env=env, cwd=env["KESTROVE_HOME"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    (listed,) = json.loads(kestrove("models", "--json"))["models"]
    assert listed["slug"] == slug and listed["problem"] is None and listed["algorithm"] == ALGORITHM
    # Trained by the engine directly, outside any job: no Kestrove user, and no file owner on a bucket.
    assert listed["owner"] is None and listed["file_owner"] is None and listed["bytes"] > 0
    shown = kestrove("models", "show", slug, "--model-directory", url)
    assert f"{url}/{slug}" in shown and "every file matches its digest" in shown
    assert kestrove("models", "remove", slug).startswith(f"removed {slug} (")
    assert catalog.entries(url) == []
