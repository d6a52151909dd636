"""Checks the built site (scripts/docs.sh runs it): each language's reference
documents the members users call, no page shows a path of the machine that
built it, options keep their two hyphens, and on a phone's 390-px screen no
page runs off to the right: a wide table scrolls within it.

    check_site.py HTML_DIR BUILD_ROOT
"""

import html
import pathlib
import re
import shutil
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


# Each page at a phone's width in Debian's Chromium: what is wider than the
# screen must be a table that scrolls, never the page itself.
NARROW = """() => {
    const scrolls = e => ['auto', 'scroll'].includes(getComputedStyle(e).overflowX);
    const held = t => {
        for (let e = t; e && e.tagName !== 'ARTICLE'; e = e.parentElement) if (scrolls(e)) return true;
        return false;
    };
    return {page: document.documentElement.scrollWidth, screen: innerWidth,
            cut: [...document.querySelectorAll('article table')].filter(
                t => t.scrollWidth > t.parentElement.clientWidth + 1 && !held(t)).length};
}"""


def narrow_screen_problems(site):
    from playwright.sync_api import sync_playwright

    problems = []
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=shutil.which("chromium"), args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 390, "height": 844})
        for html_page in sorted(site.rglob("*.html")):
            page.goto(html_page.resolve().as_uri())
            seen = page.evaluate(NARROW)
            name = html_page.relative_to(site)
            if seen["page"] > seen["screen"]:
                problems.append(f"{name}: {seen['page']} px wide on a {seen['screen']}-px screen")
            if seen["cut"]:
                problems.append(f"{name}: {seen['cut']} tables cut off on a {seen['screen']}-px screen")
        browser.close()
    return problems


def main():
    site, build_root = pathlib.Path(sys.argv[1]), sys.argv[2]
    problems = []
    for name, members in MEMBERS.items():
        text = text_of(site / name)
        problems += [f"{name}: no {member}" for member in members if member not in text]
    # A member specified without a runtime docstring is explained from the stubs in "Every member" too.
    if text_of(site / "reference/python.html").count("signed 16-bit little-endian pairs") < 2:
        problems.append("reference/python.html: get_sensor_offsets is not explained beside its signature")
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
    problems += narrow_screen_problems(site)
    for problem in problems:
        print(f"docs: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
