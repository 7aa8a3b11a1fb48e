"""The ``kestrove`` command: users and tokens, the five jobs, forecasts, the job log and a demo.

Importing this package is cheap: every command imports what it needs when it runs. Errors end
the command with one line on standard error and exit status 1 (2 for a malformed command
line); ``--debug`` adds the traceback.
"""

from __future__ import annotations

import logging
import os
import sys
from typing import Optional, Sequence

from .common import EXIT_ERROR, EXIT_USAGE, PROG, describe
from .parser import build_parser

__all__ = ["main", "build_parser"]


def _configure_logging(debug: bool) -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"{PROG}: %(levelname)s: %(name)s: %(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.WARNING)
    # Library warnings (deprecations and the like) are noise on a command line; --debug shows them.
    logging.captureWarnings(True)
    logging.getLogger("py.warnings").setLevel(logging.WARNING if debug else logging.CRITICAL)
    if debug:
        logging.getLogger("Kestrove").setLevel(logging.DEBUG)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    handler = getattr(args, "handler", None)
    if handler is None:
        getattr(args, "help_of", parser).print_help(sys.stderr)
        return EXIT_USAGE
    debug = bool(getattr(args, "debug", False))
    _configure_logging(debug)
    try:
        return handler(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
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
        print(f"{PROG}: error: {describe(error)}", file=sys.stderr)
        return EXIT_ERROR
