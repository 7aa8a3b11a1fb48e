"""What the model store's listing, pruning and messages must hold, on a folder and on an object store.

The object store here is fsspec's in-memory file system: the same code as for a bucket,
without a server.
"""

from __future__ import annotations

import uuid
from datetime import datetime, timedelta, timezone

import pytest

from Kestrove.bi.engine import catalog
from Kestrove.bi.store import items, seal, slugs

fsspec = pytest.importorskip("fsspec", reason="the s3 extra (fsspec) is not installed")


@pytest.fixture
def memory_url():
    """A fresh prefix on the in-memory file system, removed afterwards."""
    url = f"memory://kestrove-test/{uuid.uuid4().hex}"
    yield url
    fs = fsspec.filesystem("memory")
    if fs.exists(url[len("memory://"):]):
        fs.rm(url[len("memory://"):], recursive=True)


def _saved(where) -> str:
    return items.save(where, "model", {"model": [1, 2, 3]}, {"algorithm": "Test"})


def _resize_local(where, slug, change):
    path = where / slug / seal.OBJECTS
    path.write_bytes(change(path.read_bytes()))


def _resize_memory(where, slug, change):
    fs = fsspec.filesystem("memory")
    key = f"{where[len('memory://'):]}/{slug}/{seal.OBJECTS}"
    fs.pipe_file(key, change(fs.cat_file(key)))


@pytest.mark.parametrize("change", [lambda data: data[:-1], lambda data: data + b"\0"],
                         ids=["truncated", "grown"])
@pytest.mark.parametrize("store", ["folder", "object store"])
def test_the_quick_listing_refuses_objects_of_another_size(tmp_path, memory_url, store, change):
    where = tmp_path if store == "folder" else memory_url
    resize = _resize_local if store == "folder" else _resize_memory
    slug = _saved(where)
    (sound,) = catalog.entries(where)
    assert sound.slug == slug and sound.problem is None and sound.metadata is not None
    resize(where, slug, change)
    # The listing reads the metadata alone; the objects are checked by their size.
    (listed,) = catalog.entries(where)
    assert listed.metadata is None
    assert listed.problem is not None and "objects.skops of" in listed.problem
    assert "does not match its seal" in listed.problem
    assert items.describe(where, slug)["problem"] == listed.problem


def test_prune_keeps_published_items_on_an_object_store_past_the_staging_hour(memory_url):
    fs = fsspec.filesystem("memory")
    prefix = memory_url[len("memory://"):]
    kept = _saved(memory_url)
    # What a save cut short leaves: files under a slug, no manifest.
    cut_short = slugs.new_slug("model")
    fs.pipe_file(f"{prefix}/{cut_short}/{seal.OBJECTS}", b"partial")
    two_hours_on = datetime.now(timezone.utc) + timedelta(hours=2)
    # Nothing is old enough for the age given: only the unfinished save goes.
    assert catalog.prune(timedelta(days=30), memory_url, now=two_hours_on) == []
    assert [e.slug for e in catalog.entries(memory_url)] == [kept]
    assert catalog.entries(memory_url)[0].problem is None
    assert not fs.exists(f"{prefix}/{cut_short}")
    # A day on, the published item is still not 30 days old.
    assert catalog.prune(timedelta(days=30), memory_url, now=two_hours_on + timedelta(days=1)) == []
    assert [e.slug for e in catalog.entries(memory_url)] == [kept]


@pytest.mark.parametrize("url", [
    "s3://ann:s3cret-pw@kestrove-bucket/models",
    "memory://ann:s3cret-pw@kestrove-test/models",
])
def test_a_password_in_the_url_is_never_shown(url):
    store = items.open_store(url, create=False)
    slug = slugs.new_slug("model")
    shown = [str(store), str(store.location()), str(store.location(slug))]
    if url.startswith("memory://"):  # no server to reach: the messages of a read too
        for read in (items.read_metadata, items.load):
            with pytest.raises(Exception) as raised:
                read(url, slug, "model")
            shown.append(str(raised.value))
        with pytest.raises(Exception) as raised:
            catalog.entry(slug, url)
        shown.append(str(raised.value))
    for text in shown:
        assert "s3cret-pw" not in text, text
        assert "***@" in text, text
