"""The command line: the top-level parser and the list of command groups that fill it."""

from __future__ import annotations

import argparse
import importlib
from typing import Any, Callable, List, NoReturn, Optional

from .common import EXIT_USAGE, PROG
from .output import printable

#: The command groups, in the order of the help. Each is a module of this package with a
#: ``register(commands)`` function; a new group is one more line here.
GROUPS: List[str] = [
    "users",
    "jobs",
    "forecasts",
    "logs",
    "models",
    "evaluate",
    "report",
    "mail",
    "demo",
]

HOME_NOTE = (
    "Everything is kept under KESTROVE_HOME (database, models, outbox, journal); see "
    "'kestrove demo' for a tour."
)


#: Set by ``main`` when the command line asks for JSON: usage errors then come as a JSON object too.
json_errors = False


class _Parser(argparse.ArgumentParser):
    """Reports a malformed command line in one line, pointing at the help."""

    def error(self, message: str) -> NoReturn:
        if json_errors:
            import json

            print(json.dumps({"error": message}), flush=True)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {printable(message)} (see '{self.prog} --help')\n")


class Commands:
    """The commands of one level of the command line; what a group's ``register`` adds to."""

    def __init__(self, subparsers: Any, common: argparse.ArgumentParser,
                 parser: Any = None) -> None:
        self._subparsers = subparsers
        self._common = common
        #: The parser of this level's word (``token``), for options of the word alone.
        self.parser = parser

    def add(self, name: str, handler: Callable[[argparse.Namespace], int], text: str) -> argparse.ArgumentParser:
        """A command; its help line is the first clause of ``text``."""
        first = text.split(" ", 1)[0]
        # A name with capitals of its own ("Holt-Winters") keeps its first one.
        lead = text[0] if any(c.isupper() for c in first[1:]) else text[0].lower()
        brief = lead + text[1:].split(";")[0].rstrip(".")
        sub = self._subparsers.add_parser(name, help=brief, description=text, parents=[self._common])
        sub.set_defaults(handler=handler)
        return sub

    def group(self, name: str, brief: str, description: str,
              handler: Optional[Callable[[argparse.Namespace], int]] = None) -> "Commands":
        """A word that takes commands of its own (``kestrove token new``).

        Alone it runs ``handler`` (``kestrove models`` lists them), or prints its help.
        """
        parents = [self._common] if handler is not None else []
        parser = self._subparsers.add_parser(name, help=brief, description=description, parents=parents)
        parser.set_defaults(handler=handler, help_of=parser)
        return Commands(parser.add_subparsers(title="commands", metavar="COMMAND"), self._common, parser)


def build_parser() -> argparse.ArgumentParser:
    from .. import __version__

    # These options are accepted before and after the command name.
    common = _Parser(add_help=False)
    common.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help="show the traceback of an error")
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print one JSON document of the results on standard output, and nothing else")
    common.add_argument("--quiet", "-q", action="store_true", default=argparse.SUPPRESS, help="print only errors")
    common.add_argument("--verbose", "-v", action="store_true", default=argparse.SUPPRESS,
                        help="a line per step of a long job instead of the progress bar")

    parser = _Parser(
        prog=PROG,
        description="Automated machine-learning jobs with a job log, and Holt-Winters forecasts.",
        epilog=HOME_NOTE,
    )
    parser.add_argument("--debug", action="store_true", default=False, help="show the traceback of an error")
    parser.add_argument("--json", action="store_true", default=False,
                        help="print one JSON document of the results on standard output, and nothing else")
    parser.add_argument("--quiet", "-q", action="store_true", default=False, help="print only errors")
    parser.add_argument("--verbose", "-v", action="store_true", default=False,
                        help="a line per step of a long job instead of the progress bar")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = Commands(parser.add_subparsers(title="commands", metavar="COMMAND"), common)
    for name in GROUPS:
        importlib.import_module(f".{name}", __package__).register(commands)
    return parser
