"""Screenshots of the viewer on a capture, for the README.

    python3 tools/viewer_screenshots.py [LOG] [--out docs]

LOG defaults to a real capture in ../shared/data/real (next to the
repository). Needs playwright and the system's chromium.
"""

from __future__ import annotations

import argparse
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

from playwright.sync_api import sync_playwright  # noqa: E402

from tavik.viewer import ViewerLog  # noqa: E402
from tavik.viewer.server import running  # noqa: E402

DEFAULT_LOG = ROOT.parent / "shared" / "data" / "real" / "win10-x64-717.PML"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", nargs="?", type=Path, default=DEFAULT_LOG)
    parser.add_argument("--out", type=Path, default=ROOT / "docs")
    parser.add_argument("--event", type=int, default=40, help="row whose properties are shown")
    args = parser.parse_args()
    chromium = shutil.which("chromium")
    if chromium is None:
        sys.exit("no chromium on PATH (apt-get install chromium)")
    args.out.mkdir(parents=True, exist_ok=True)
    with running(ViewerLog(args.log)) as url, sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1400, "height": 760})
        page.goto(url)
        page.wait_for_selector("body[data-ready='1']")
        page.wait_for_function("() => document.getElementById('timeline-label').textContent !== ''")
        page.locator("#rows .row").first.click()
        for _ in range(args.event):
            page.keyboard.press("ArrowDown")
        page.screenshot(path=args.out / "viewer-table.png")
        page.keyboard.press("Enter")
        page.wait_for_selector("table.detail, #props-body p.muted")
        page.click("[data-ptab='stack']")
        page.wait_for_selector("table.stack")
        page.screenshot(path=args.out / "viewer-properties.png")
        page.click("#props-close")
        page.click("[data-tab='tree']")
        page.wait_for_selector(".proc-name")
        page.screenshot(path=args.out / "viewer-tree.png")
        # The behaviour graph of the process with the most events.
        page.click("[data-tab='graph']")
        page.wait_for_function("() => document.getElementById('graph-process').options.length > 0")
        page.evaluate("""() => {
            const s = document.getElementById('graph-process');
            const events = (o) => Number((o.textContent.match(/([\\d,]+) events\\)$/) || [0, '0'])[1].replace(/,/g, ''));
            s.value = [...s.options].reduce((a, b) => (events(b) > events(a) ? b : a)).value;
        }""")
        page.click("#graph-draw")
        page.wait_for_selector("#graph svg g.gnode")
        page.screenshot(path=args.out / "viewer-graph.png")
        browser.close()
    for name in ("viewer-table.png", "viewer-properties.png", "viewer-tree.png", "viewer-graph.png"):
        print(args.out / name)


if __name__ == "__main__":
    main()
