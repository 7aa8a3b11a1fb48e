"""Kestrove: automated machine-learning jobs with a job log, and Holt-Winters forecasting.

The job classes live in :mod:`Kestrove.Quillon`; importing this package stays cheap and
imports none of them.
"""

__version__ = "0.1.0"
