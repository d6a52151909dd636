"""Makes docs/view.png, the README's picture of `tarsio view`: the page of a
simulated board turned by hand, in headless Chromium through Playwright.

    build/venv/bin/python scripts/view_screenshot.py [OUT.png]
"""

import pathlib
import subprocess
import sys
import time

from playwright.sync_api import sync_playwright

ROOT = pathlib.Path(__file__).resolve().parents[1]
SETTLE = 12.0  # seconds: calibration complete, plots filled, the board at an angle that shows its face


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "view.png"
    command = [sys.executable, "-m", "tarsio_cli", "view", "--simulated", "--motion", "hand", "--no-browser",
               "--port", "0"]
    view = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        url = view.stdout.readline().strip()
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path="/usr/bin/chromium",
                                        args=["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"])
            page = browser.new_page(viewport={"width": 1280, "height": 1000})
            page.goto(url)
            time.sleep(SETTLE)
            page.screenshot(path=str(out), full_page=True)
            browser.close()
    finally:
        view.terminate()
        view.wait(timeout=30)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
