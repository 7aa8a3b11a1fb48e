"""The library versions a stored item was saved with, and whether this installation loads it."""

from __future__ import annotations

import platform
import re
from typing import Dict, Iterable, Tuple

from ..engine.errors import IncompatibleModelError


def library_versions(extras: Iterable[str] = ()) -> Dict[str, str]:
    import numpy
    import pandas
    import skops
    import sklearn

    from ..._version import __version__

    versions = {
        "python": platform.python_version(),
        "kestrove": __version__,
        "scikit-learn": sklearn.__version__,
        "skops": skops.__version__,
        "numpy": numpy.__version__,
        "pandas": pandas.__version__,
    }
    for name in extras:
        module = __import__(name)
        versions[name] = getattr(module, "__version__", "unknown")
    return versions


def _release(version: str, parts: int) -> Tuple[int, ...]:
    numbers = re.findall(r"\d+", version)[:parts]
    return tuple(int(n) for n in numbers)


# How much of each library's version must match for stored objects to load faithfully.
_COMPATIBLE_PARTS = {"scikit-learn": 2, "numpy": 1, "xgboost": 1}


def check_versions(stored: Dict[str, str], slug: str) -> None:
    import importlib.util

    for extra in ("xgboost", "torch", "tensorflow"):
        if extra in stored and importlib.util.find_spec(extra) is None:
            raise IncompatibleModelError(
                f"'{slug}' needs {extra}, which is not installed: "
                f"pip install \"Kestrove[{extra}]\""
            )
    current = library_versions([n for n in ("xgboost",) if n in stored])
    for name, parts in _COMPATIBLE_PARTS.items():
        if name not in stored:
            continue
        if _release(stored[name], parts) != _release(current[name], parts):
            raise IncompatibleModelError(
                f"'{slug}' was saved with {name} {stored[name]}, but {current[name]} is "
                f"installed; retrain it, or install {name} {stored[name]} to use it"
            )
