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


def _stub_docstrings():
    """'BNO055.save_calibration_file' and the like to their docstrings in the type stubs."""
    import ast

    found = {}

    def walk(nodes, prefix):
        for node in nodes:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                text = ast.get_docstring(node)
                if text and prefix + node.name not in found:
                    found[prefix + node.name] = text
                if isinstance(node, ast.ClassDef):
                    walk(node.body, prefix + node.name + ".")

    walk(ast.parse((ROOT / "python" / "tarsio.pyi").read_text()).body, "")
    return found


STUB_DOCSTRINGS = _stub_docstrings()


def _from_the_stubs(app, what, name, obj, options, lines):
    """A member whose runtime docstring is only its signature (some are specified so) gets the stub's text."""
    if any(line.strip() for line in lines):
        return
    text = STUB_DOCSTRINGS.get(name.removeprefix("tarsio."))
    if text:
        lines.extend(text.splitlines())


def setup(app):
    app.connect("autodoc-process-docstring", _from_the_stubs)
