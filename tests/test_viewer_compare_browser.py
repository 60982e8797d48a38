"""The viewer's Compare tab in a real browser (the system's chromium driven by Playwright)."""

from __future__ import annotations

import pytest

from test_viewer_browser import browser, open_page, page  # noqa: F401  (fixtures; skips without a browser)

import tavik  # noqa: E402
from tavik.testing import EVENT_CLASS_FILE_SYSTEM, write_log  # noqa: E402
from tavik.testing import details_fs as fs  # noqa: E402
from tavik.testing.diff_logs import APP, CHANGES, RUN_A, RUN_B, activity_log, write_activity_log  # noqa: E402
from tavik.viewer import ViewerLog  # noqa: E402
from tavik.viewer.compare import Comparison  # noqa: E402
from tavik.viewer.server import running  # noqa: E402

from viewer_logs import HOSTILE_PATH  # noqa: E402


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    """Run A, and run B with the three changes and one more event on a path made of markup."""
    folder = tmp_path_factory.mktemp("compare")
    b = activity_log(RUN_B, CHANGES)
    b.add_event(process_index=APP, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_READ_FILE,
                details=fs.fs_detail(True, path=HOSTILE_PATH))
    return write_activity_log(folder / "a.pml", RUN_A), write_log(folder / "b.pml", b)


@pytest.fixture(scope="module")
def compare_url(logs):
    with running(ViewerLog(logs[0]), comparison=Comparison(*logs)) as url:
        yield url


def open_compare(page, url):
    open_page(page, url)
    page.wait_for_selector("body[data-compare='1']")
    page.click("button[data-tab=compare]")
    page.wait_for_selector(".compare-row")
    return page


def cell_texts(page, selector):
    return page.eval_on_selector_all(
        selector, "rs => rs.map(r => [...r.querySelectorAll('td')].map(c => c.textContent))")


def test_the_tab_lists_the_groups_of_tavik_diff(page, logs, compare_url):
    open_compare(page, compare_url)
    titles = {"only_a": "Only in A", "only_b": "Only in B", "result": "Other result", "count": "Other count"}
    expected = [[titles[r["change"]], r["process"], r["operation"], r["path"], r["detail"], r["result_a"],
                 r["result_b"], str(r["count_a"]), str(r["count_b"])] for r in tavik.diff(*logs).rows]
    assert cell_texts(page, ".compare-row") == expected
    # The markup in a path is shown as text.
    assert any(HOSTILE_PATH in row for row in cell_texts(page, ".compare-row"))
    page.select_option("#compare-change", "only_b")
    assert [row[0] for row in cell_texts(page, ".compare-row")] == ["Only in B", "Only in B"]


def test_clicking_a_group_shows_its_events_in_each_log(page, compare_url):
    open_compare(page, compare_url)
    page.click(".compare-row:has-text('Other result')")
    page.wait_for_selector(".compare-side[data-side=a] .compare-event")
    page.wait_for_selector(".compare-side[data-side=b] .compare-event")
    a = cell_texts(page, ".compare-side[data-side=a] .compare-event")
    b = cell_texts(page, ".compare-side[data-side=b] .compare-event")
    assert [(r[0], r[2], r[3], r[4]) for r in a] == [
        ("7", str(RUN_A.pid), "C:\\Program Files\\App\\plugins\\extra.dll", "SUCCESS")]
    assert [(r[0], r[2], r[4]) for r in b] == [("8", str(RUN_B.pid), "NAME NOT FOUND")]
    # A group only in B has no events in A.
    page.click(".compare-row:has-text('WriteFile')")
    page.wait_for_selector(".compare-side[data-side=b] .compare-event")
    assert page.text_content(".compare-side[data-side=a] p") == "None in this log."


def test_the_other_tabs_hide_the_comparison(page, compare_url):
    open_compare(page, compare_url)
    assert not page.is_visible("#filterbar") and not page.is_visible("#view-events")
    page.click("button[data-tab=events]")
    assert page.is_visible("#filterbar") and page.is_visible("#view-events")
    assert not page.is_visible("#view-compare")


def test_without_a_log_to_compare_there_is_no_tab(page, logs):
    with running(ViewerLog(logs[0])) as url:
        open_page(page, url)
        page.wait_for_selector("body[data-compare='0']", state="attached")
        assert page.locator("button[data-tab=compare]").count() == 0
