"""Checks the built site (scripts/docs.sh runs it): each language's reference
documents the members users call, no page shows a path of the machine that
built it, and options keep their two hyphens.

    check_site.py HTML_DIR BUILD_ROOT
"""

import html
import pathlib
import re
import sys

# A member of each reference, as users call it.
MEMBERS = {
    "reference/cpp.html": ["getQuaternion", "startAsyncReading", "getAllDataNoexcept", "tarsio/bno055.hpp",
                           "lastError"],
    "reference/c.html": ["bno055_get_quaternion", "bno055_create_i2c", "bno055_last_error", "BNO055_MODE_NDOF"],
    "reference/python.html": ["get_quaternion", "start_async_reading", "BNO055(address=0x28", "last_error",
                              "AxisMapSign"],
    "reference/cli.html": ["--replay", "--reset-line", "repair"],
    "getting-started.html": ["pull-up", "i2cdetect"],
}


def text_of(page):
    return html.unescape(re.sub(r"<[^>]+>", "", page.read_text()))


def main():
    site, build_root = pathlib.Path(sys.argv[1]), sys.argv[2]
    problems = []
    for name, members in MEMBERS.items():
        text = text_of(site / name)
        problems += [f"{name}: no {member}" for member in members if member not in text]
    if not (site / "_images" / "wiring.svg").exists():
        problems.append("getting-started.html: no wiring picture")
    for page in site.rglob("*.html"):
        text = text_of(page)
        for machine_path in (build_root, "/root/", "/home/"):
            if machine_path in text:
                problems.append(f"{page.relative_to(site)}: shows the build machine's {machine_path}")
        # An en dash where an option's two hyphens were: "–replay".
        if re.search(r"\u2013[a-z]", text):
            problems.append(f"{page.relative_to(site)}: an option typeset with a dash")
    for problem in problems:
        print(f"docs: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
