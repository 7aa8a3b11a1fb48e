"""The ``kestrove`` command: users and tokens, the five jobs, forecasts, the job log and a demo.

Importing this package is cheap: every command imports what it needs when it runs. Errors end
the command with one line on standard error and exit status 1 (2 for a malformed command
line); ``--debug`` adds the traceback.
"""

from __future__ import annotations

import io
import logging
import os
import sys
from typing import Optional, Sequence

from . import output
from .common import EXIT_ERROR, EXIT_USAGE, PROG, describe
from .parser import build_parser

__all__ = ["main", "build_parser"]


class _Formatter(logging.Formatter):
    """Warnings and errors say so; the step lines of a long job are plain. Another library's
    lines name their logger; ours do not, as the module that wrote one tells a user nothing."""

    def __init__(self) -> None:
        super().__init__(f"{PROG}: %(levelname)s: %(name)s: %(message)s")
        self._own = logging.Formatter(f"{PROG}: %(levelname)s: %(message)s")

    def format(self, record: logging.LogRecord) -> str:
        # The message is escaped, not a traceback that --debug adds after it.
        if record.levelno == logging.INFO:
            return f"{PROG}: {output.printable(record.getMessage())}"
        record = logging.makeLogRecord(dict(record.__dict__, msg=output.printable(record.getMessage()), args=None))
        if record.name == "Kestrove" or record.name.startswith("Kestrove."):
            return self._own.format(record)
        return super().format(record)


class _Handler(logging.StreamHandler):
    """Standard error's log lines, written round the progress bar."""

    def emit(self, record: logging.LogRecord) -> None:
        from ..bi.engine import progress

        with progress.writing():
            super().emit(record)


def _configure_logging(debug: bool, quiet: bool, verbose: bool = False) -> None:
    from ..bi.engine import progress

    handler = _Handler(sys.stderr)
    handler.setFormatter(_Formatter())
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.ERROR if quiet else logging.WARNING)
    terminal = bool(getattr(sys.stderr, "isatty", lambda: False)())
    # A bar on a terminal; one line per step of a long job without one, or with --verbose.
    progress.bar_allowed = False if quiet or verbose or debug else None
    if not quiet and not debug and (verbose or not terminal):
        logging.getLogger("Kestrove.bi.engine").setLevel(logging.INFO)
        # The models commands say what the store did themselves; its own log would repeat it.
        logging.getLogger("Kestrove.bi.engine.catalog").setLevel(logging.WARNING)
    # Library warnings (deprecations and the like) are noise on a command line; --debug shows them.
    logging.captureWarnings(True)
    logging.getLogger("py.warnings").setLevel(logging.WARNING if debug else logging.CRITICAL)
    if debug:
        logging.getLogger("Kestrove").setLevel(logging.DEBUG)


def _resolve_home(quiet: bool) -> None:
    """A relative KESTROVE_HOME would mean a new data directory in each working folder: fix it here, and say so."""
    given = os.environ.get("KESTROVE_HOME")
    if not given or os.path.isabs(os.path.expanduser(given)):
        return
    absolute = os.path.abspath(os.path.expanduser(given))
    os.environ["KESTROVE_HOME"] = absolute
    if not quiet:
        output.note(f"{PROG}: KESTROVE_HOME {given!r} is relative; this command uses {absolute} "
                    "(set an absolute path to use one data directory from every folder)")


def _show_what_the_terminal_cannot() -> None:
    """A name the terminal's encoding lacks (a euro sign on latin-1) is written as an escape,
    as control characters are, instead of ending the command."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)  # on the io module's text streams
        if reconfigure is None:
            continue  # not a text stream of the io module
        try:
            reconfigure(errors="backslashreplace")
        except (ValueError, io.UnsupportedOperation):
            pass  # already written through


def main(argv: Optional[Sequence[str]] = None) -> int:
    from . import parser as parser_module

    _show_what_the_terminal_cannot()

    words = sys.argv[1:] if argv is None else list(argv)
    # Options after "--" are values, not options.
    parser_module.json_errors = "--json" in words[: words.index("--")] if "--" in words else "--json" in words
    parser = build_parser()
    args = parser.parse_args(argv)
    handler = getattr(args, "handler", None)
    if handler is None:
        getattr(args, "help_of", parser).print_help(sys.stderr)
        return EXIT_USAGE
    debug = bool(getattr(args, "debug", False))
    quiet = bool(getattr(args, "quiet", False))
    output.configure(as_json=bool(getattr(args, "json", False)), quiet=quiet)
    _configure_logging(debug, quiet, bool(getattr(args, "verbose", False)))
    _resolve_home(quiet)
    try:
        code = handler(args)
        output.finish()
        return code
    except KeyboardInterrupt as interrupt:
        # A job that swallowed the Ctrl-C says what it had stored by then.
        output.note(f"{PROG}: interrupted" + (f": {interrupt}" if str(interrupt) else ""))
        return 130
    except BrokenPipeError:
        # The reader went away (`kestrove logs | head`); say nothing more on a closed pipe.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except Exception as error:
        if debug:
            import traceback

            traceback.print_exc()
        message = describe(error)
        output.note(f"{PROG}: error: {message}")
        output.finish(error=message)
        return EXIT_ERROR
