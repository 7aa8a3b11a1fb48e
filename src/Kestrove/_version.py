"""The release of this package, apart so that any module may read it without a circle."""

__version__ = "0.1.0"
