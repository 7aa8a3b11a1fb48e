"""The README and the reference in docs/ as a user copies from them: the two commands for a
fresh machine are the ones CI runs, and every ``kestrove`` command line in their shell
examples is one the command's parser accepts."""

from __future__ import annotations

import contextlib
import io
import re
import shlex
from pathlib import Path
from typing import Iterator, List, Tuple

import pytest

from Kestrove.cli.parser import build_parser

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
# Where a command line ends: a pipe, a list operator, the end of a command substitution.
ENDS = {"|", "||", "&&", ";", ")"}
# What a placeholder in the examples stands for.
PLACEHOLDERS = {"$slug": "model-20270103-234911-e0c948b50176c6bc"}


def shell_blocks(text: str) -> List[str]:
    return re.findall(r"```sh\n(.*?)```", text, re.S)


def command_lines(block: str) -> Iterator[List[str]]:
    """The arguments of each ``kestrove`` command in a block of shell, after the program's
    name: one per line, in a pipeline or in ``$(...)``, comments and continuations read."""
    for line in block.replace("\\\n", " ").splitlines():
        lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        tokens = [PLACEHOLDERS.get(token, token) for token in lexer]
        for i, token in enumerate(tokens):
            if token == "kestrove" and (i == 0 or tokens[i - 1] in ENDS | {"("}):
                args = []
                for arg in tokens[i + 1:]:
                    if arg in ENDS:
                        break
                    args.append(arg)
                yield args


def refused(args: List[str]) -> str:
    """What the parser says about ``args``; empty when it accepts them."""
    err = io.StringIO()
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            build_parser().parse_args(args)
    except SystemExit as stop:
        return err.getvalue().strip().splitlines()[-1] if stop.code else ""
    return ""


def test_the_reading_of_shell_examples():
    block = ('kestrove user add a@example.org a\n'
             'export T=$(kestrove token new a)   # shown once\n'
             'kestrove score x.csv --training-slug $slug -o - | head\n'
             'kestrove forecast s.csv --column "unit count" \\\n    --plot s.jpg\n'
             'pip install . && kestrove demo\n'
             'echo kestrove is not run here\n')
    assert list(command_lines(block)) == [
        ["user", "add", "a@example.org", "a"], ["token", "new", "a"],
        ["score", "x.csv", "--training-slug", PLACEHOLDERS["$slug"], "-o", "-"],
        ["forecast", "s.csv", "--column", "unit count", "--plot", "s.jpg"], ["demo"]]
    assert refused(["demo"]) == ""
    assert "invalid choice" in refused(["demos"])


def examples() -> List[Tuple[str, List[str]]]:
    return [(page.relative_to(ROOT).as_posix(), args) for page in PAGES
            for block in shell_blocks(page.read_text(encoding="utf-8")) for args in command_lines(block)]


def test_every_kestrove_example_is_a_command_line_the_parser_accepts():
    found = examples()
    assert len({page for page, _ in found}) >= 3  # the README and the reference's pages
    wrong = [f"{page}: kestrove {shlex.join(args)}: {why}" for page, args in found
             if (why := refused(args))]
    assert not wrong, "\n".join(wrong)


def fresh_machine_commands() -> List[str]:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## On a fresh machine", 1)[1].split("\n## ", 1)[0]
    return [block.strip() for block in shell_blocks(section)]


def test_the_readme_tests_as_ci_does():
    install, tests = fresh_machine_commands()
    assert install == "pip install . && kestrove demo"
    pip, _, pytest_command = tests.partition(" && ")
    assert pytest_command == "python -m pytest"
    ci = (ROOT / ".ci" / "run").read_text(encoding="utf-8").replace("\\\n", " ")
    # CI installs the same way, its compiler warnings made errors, and runs the same pytest.
    installs = [" ".join(line.split()) for line in ci.splitlines()
                if line.strip().startswith('pip install ".[test]"')]
    assert installs == [pip + " --config-settings=cmake.define.KESTROVE_WERROR=ON"]
    assert re.search(r'^\s*python -m pytest "\$@"', ci, re.M)


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_links_between_the_pages_reach_a_file(page):
    text = page.read_text(encoding="utf-8")
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text)
    missing = [t for t in targets if "://" not in t and not (page.parent / t).exists()]
    assert not missing, missing
