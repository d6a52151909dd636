"""Sphinx configuration of tarsio's documentation site (scripts/docs.sh)."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[1]
project = "tarsio"
author = "The tarsio developers"
copyright = "2026, the tarsio developers (MIT licence)"
release = re.search(r"project\(tarsio VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
version = release

extensions = ["myst_parser", "sphinx.ext.autodoc", "breathe", "sphinxarg.ext"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
myst_enable_extensions = ["colon_fence"]
# "--" stays two hyphens: options must copy and paste as typed.
smartquotes = False
html_theme = "furo"
html_title = f"tarsio {release}"
html_static_path = ["_static"]
html_css_files = ["tables.css"]
exclude_patterns = ["Doxyfile", "check_site.py"]
breathe_projects = {"tarsio": str(ROOT / "build" / "docs" / "doxygen" / "xml")}
breathe_default_project = "tarsio"
autodoc_member_order = "bysource"
# The flat interface is C: its header goes to Sphinx's C domain.
breathe_domain_by_extension = {"h": "c", "hpp": "cpp"}
