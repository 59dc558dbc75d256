"""The ``parser-help`` directive: the help of an argparse parser and of each of
its subcommands, as the command line prints it, made at build time.

    .. parser-help:: pirovex.cli.build_parser

takes a function returning the parser and gives one section per subcommand,
underlined with "-", a level below the page's title.
"""

import argparse
import importlib
import os

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

# The width the help is wrapped at; argparse otherwise takes the terminal's.
HELP_COLUMNS = 80


def _help(parser):
    columns = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = str(HELP_COLUMNS)
    try:
        return parser.format_help()
    finally:
        if columns is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = columns


# argparse lists its subcommands only through its private actions.
def _subcommands(parser):
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            yield from action.choices.items()


def _literal(text):
    body = [f"   {line}" if line else "" for line in text.splitlines()]
    return ["", ".. code-block:: text", ""] + body + [""]


class ParserHelp(SphinxDirective):
    required_arguments = 1

    def run(self):
        module_name, _, function_name = self.arguments[0].rpartition(".")
        module = importlib.import_module(module_name)
        # Rebuilt when the module defining the parser changes.
        self.env.note_dependency(module.__file__)
        parser = getattr(module, function_name)()
        lines = _literal(_help(parser))
        for name, subparser in _subcommands(parser):
            title = f"{parser.prog} {name}"
            lines += [title, "-" * len(title)] + _literal(_help(subparser))
        container = nodes.section()
        nested_parse_with_titles(self.state, StringList(lines, source=self.arguments[0]), container)
        return container.children


def setup(app):
    app.add_directive("parser-help", ParserHelp)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
