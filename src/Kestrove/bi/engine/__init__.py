"""Internals of the modelling engine: data reading, feature encoding, algorithms, search
and prediction rules. Trained models are kept by the model store, :mod:`Kestrove.bi.store`.

Importing this package is cheap; each sub-module imports scikit-learn (and the optional
libraries) itself, so only code that trains or scores pays for them.
"""
