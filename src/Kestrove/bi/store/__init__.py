"""The model store: stored models and feature sets in sealed folders, saved atomically and
loaded only once every check has passed.

* :mod:`.slugs`: the names of stored items;
* :mod:`.seal`: the manifest that pins every file of an item, written and checked;
* :mod:`.base`: the interface of a store, over which the seal and the loading are written;
* :mod:`.local`: a folder on a local disk, with its owner and mode checks and its staging;
* :mod:`.objectstore`: an fsspec URL such as ``s3://bucket/prefix``;
* :mod:`.versions`: the library versions an item was saved with;
* :mod:`.items`: save, load and describe, which the engine, the catalog and the command
  line use.

Importing this package imports none of its modules.
"""
