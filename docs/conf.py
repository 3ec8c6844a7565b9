"""Sphinx configuration of the skarvel-recon documentation (built with -W in CI)."""

from __future__ import annotations

import os
import sys

# The pages document the installed package; the reference host's siblings must be on the
# path before skarvel_recon can be imported for its docstrings.
import skarvel
import skarvel.host

sys.path.insert(0, os.path.join(os.path.abspath(os.path.dirname(__file__)), "_ext"))

skarvel.host.activate()

project = "skarvel-recon"
author = "the skarvel-recon developers"
release = skarvel.__version__
version = release

extensions = [
    # MyST markdown, and the tutorial notebook shown as written (its outputs are not
    # committed; a test runs it).
    "myst_nb",
    "sphinx.ext.autodoc",
    "numpydoc",
    "cli_help",
]
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb", ".ipynb": "myst-nb"}
nb_execution_mode = "off"
exclude_patterns = ["_build"]
myst_heading_anchors = 3
numpydoc_show_class_members = False
autodoc_member_order = "bysource"
# The docstrings give every type in numpydoc form; the signatures stay short.
autodoc_typehints = "none"
# Quoted messages are the programs' exact texts: no typographic quotes or ellipses.
smartquotes = False
# Blocks without a language are terminal output, shown as it is.
highlight_language = "none"
html_theme = "alabaster"
# Room for a terminal's 80 columns of --help beside the navigation.
html_theme_options = {"page_width": "1240px", "body_max_width": "none"}
html_title = f"skarvel-recon {release}"
# The benchmark pages are included from benchmarks/, which links to its scripts.
suppress_warnings = ["myst.xref_missing"]
