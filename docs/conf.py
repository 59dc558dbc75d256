"""Sphinx configuration of the API reference.

autodoc imports the installed package, so build with the interpreter of an
environment that has pirovex installed (scripts/test.sh makes .venv-3.12).
"""

import collections
import re
import sys
from pathlib import Path

try:
    import pirovex
except ImportError as error:
    # The source tree's python/ has the package without its extension modules.
    raise RuntimeError("autodoc needs pirovex installed with its extension modules: build the "
                       "reference with the interpreter of .venv-3.12 (scripts/test.sh makes it)") from error

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "pirovex"
author = "The pirovex developers"
copyright = "The pirovex developers"
release = pirovex.__version__
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "parser_help"]

# Modules whose docstrings are plain text written for help(); the package's
# own are reStructuredText in the NumPy style.
plain_text_modules = ("_pirovex",)

# The docstrings quote names in single backquotes, meaning code, not links: a
# name like `nbits` belongs to more than one class.
default_role = "literal"
highlight_language = "text"
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
napoleon_google_docstring = False
napoleon_numpy_docstring = True
# Types as written rather than as links: a shape like (N, nbits) would link
# its names to whichever class has such an attribute.
napoleon_use_param = False
napoleon_use_rtype = False

html_theme = "alabaster"
html_title = f"pirovex {release}"


def _text_indent(line):
    # Where the text starts, past a list item's marker.
    return re.match(r"\s*(?:(?:[-*+]|\d+\.)\s+)?", line).end()


def _as_restructured_text(app, what, name, obj, options, lines):
    if not any(line.strip() for line in lines):
        return
    if name.split(".")[0] in plain_text_modules:
        # Not reStructuredText: shown as written, line for line.
        lines[:] = ["::", ""] + [f"   {line}" if line else "" for line in lines]
        return
    # Written for help(), an example is a block indented under its paragraph
    # after a blank line; reStructuredText wants "::" before it.
    for at in range(len(lines) - 2, 0, -1):
        paragraph, blank, block = lines[at - 1], lines[at], lines[at + 1]
        indented = block.strip() and len(block) - len(block.lstrip()) > _text_indent(paragraph)
        if indented and not blank.strip() and paragraph.strip() and not paragraph.rstrip().endswith("::"):
            lines[at:at] = ["", "::"]


# A NamedTuple's fields are documented by its Attributes section; autodoc would
# add each again as "Alias for field number N".
_tuple_field = type(collections.namedtuple("Probe", "field").field)


def _skip_tuple_fields(app, what, name, obj, skip, options):
    return True if isinstance(obj, _tuple_field) else None


def setup(app):
    # Ahead of napoleon, so that it sees literal blocks and leaves them alone.
    app.connect("autodoc-process-docstring", _as_restructured_text, priority=100)
    app.connect("autodoc-skip-member", _skip_tuple_fields)
