"""Internals of the modelling engine: data reading, feature encoding, algorithms, search,
model storage and prediction rules.

Importing this package is cheap; each sub-module imports scikit-learn (and the optional
libraries) itself, so only code that trains or scores pays for them.
"""
