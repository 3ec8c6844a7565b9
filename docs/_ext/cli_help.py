"""The ``skarvel-commands`` directive: every command's ``--help`` as the terminal shows it.

The help texts are written for a terminal, not as reStructuredText, so each one is set as a
literal block under a section of its own, taken from the parser the command line builds.
"""

from __future__ import annotations

import argparse
import os
from typing import Any

from docutils import nodes
from sphinx.util.docutils import SphinxDirective


def _commands(parser: argparse.ArgumentParser) -> list[tuple[str, argparse.ArgumentParser]]:
    found = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                found.append((name, sub))
                found += [(f"{name} {n}", s) for n, s in _commands(sub)]
    return found


def _help(parser: argparse.ArgumentParser) -> str:
    # A fixed width, so that the page does not depend on the terminal of the build.
    old = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "78"
    try:
        return parser.format_help()
    finally:
        if old is None:
            os.environ.pop("COLUMNS", None)
        else:
            os.environ["COLUMNS"] = old


def _block(text: str) -> nodes.literal_block:
    block = nodes.literal_block(text=text)
    block["language"] = "text"  # plain help text, nothing to highlight
    return block


class SkarvelCommands(SphinxDirective):
    has_content = False

    def run(self) -> list[nodes.Node]:
        from skarvel.cli import build_parser

        parser = build_parser()
        out: list[nodes.Node] = [_block(_help(parser))]
        for name, sub in _commands(parser):
            section = nodes.section(ids=[nodes.make_id(f"skarvel-{name}")])
            section += nodes.title(text=f"skarvel {name}")
            section += _block(_help(sub))
            out.append(section)
        return out


def setup(app: Any) -> dict[str, Any]:
    app.add_directive("skarvel-commands", SkarvelCommands)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
