"""The errors of the application database, apart from its engine so that the journal can name them."""

from __future__ import annotations

from typing import Any

from sqlalchemy.exc import OperationalError


class DatabaseUnavailableError(OperationalError):
    """The database cannot be reached or opened. The text names the URL without its password."""

    def __init__(self, url: str, orig: BaseException) -> None:
        super().__init__(None, None, orig)
        self.url = url

    def __str__(self) -> str:
        return f"cannot connect to the database {self.url}: {self.orig}"

    def __reduce__(self) -> Any:
        return self.__class__, (self.url, self.orig)


class SchemaVersionError(RuntimeError):
    """The database holds a table layout that this version of the package cannot use."""
