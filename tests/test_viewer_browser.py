"""The viewer's page in a real browser (the system's chromium driven by Playwright)."""

from __future__ import annotations

import os
import re
import shutil

import pytest

sync_api = pytest.importorskip("playwright.sync_api", reason="playwright is not installed")
pytest.importorskip("uvicorn")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if CHROMIUM is None:
    pytest.skip("no chromium on PATH (apt-get install chromium)", allow_module_level=True)

import tavik  # noqa: E402
from tavik.cli.output import render_detail, time_of_day  # noqa: E402
from tavik.testing import write_log  # noqa: E402
from tavik.testing.filter_logs import write_mix_log  # noqa: E402
from tavik.viewer import ViewerLog  # noqa: E402
from tavik.viewer.server import running  # noqa: E402

from viewer_logs import (  # noqa: E402
    EXPLORER_BASE, HOSTILE_COMMAND, HOSTILE_PATH, HOSTILE_PROCESS, STACK, stack_event_index, viewer_writer,
)

VIEWPORT = {"width": 1400, "height": 820}


@pytest.fixture(scope="module")
def browser():
    # Playwright's driver and the browser are not ours to sanitize: when the suite runs
    # with a preloaded sanitizer runtime, they start without it.
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        manager = sync_api.sync_playwright().start()
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    try:
        b = manager.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield b
        b.close()
    finally:
        manager.stop()


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    w = viewer_writer()
    path = write_log(tmp_path_factory.mktemp("viewer") / "viewer.pml", w)
    return path, stack_event_index(w)


@pytest.fixture(scope="module")
def demo_url(demo):
    with running(ViewerLog(demo[0])) as url:
        yield url


@pytest.fixture
def page(browser):
    context = browser.new_context(viewport=VIEWPORT)
    pg = context.new_page()
    errors: list[str] = []
    pg.on("pageerror", lambda e: errors.append(str(e)))
    yield pg
    pwned = pg.evaluate("() => window.__pwned")
    context.close()
    assert pwned is None, "text from the log ran as script"
    assert errors == []


def open_page(page, url):
    page.goto(url)
    page.wait_for_selector("body[data-ready='1']")
    return page


def wait_total(page, total, of):
    page.wait_for_function("t => document.getElementById('status').textContent === t", arg=f"{total:,} of {of:,} events")


def shown_events(page):
    page.wait_for_function("() => !document.querySelector('#rows .row.loading')")
    return [int(x) for x in page.eval_on_selector_all("#rows .row", "rs => rs.map(r => r.dataset.event)")]


def module_indices(reader, rules):
    return reader.filter_events(tavik.rules_to_tree(rules, log=reader), 0)


def test_first_rows_match_the_module(page, demo, demo_url, tmp_path):
    open_page(page, demo_url)
    cells = page.eval_on_selector_all(
        "#rows .row", "rs => rs.map(r => [...r.querySelectorAll('.cell')].map(c => c.textContent))")
    reader = tavik.open_log(demo[0])
    fields = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
    expected = reader.read_events_batch(list(range(len(cells))), fields, 0)
    reader.close()
    assert len(cells) >= 20
    assert cells == [[time_of_day(e["timestamp"]), e["process_name"], str(e["pid"]), e["operation"], e["path"],
                      e["result"], render_detail(e["detail"])] for e in expected]
    page.screenshot(path=tmp_path / "table.png")


def test_request_without_the_token_is_refused(page, demo_url):
    response = page.goto(demo_url.split("?")[0])
    assert response.status == 403
    assert page.evaluate("() => document.body.innerText").startswith("403")


@pytest.fixture(scope="module")
def million(tmp_path_factory):
    path = write_mix_log(tmp_path_factory.mktemp("viewer") / "million.pml", 1_000_000)
    with running(ViewerLog(path)) as url:
        yield url


def test_scrolling_to_the_end_of_a_million_events(page, million):
    open_page(page, million + "#hide=")  # every class shown
    scroller = page.locator("#scroller")
    scroller.evaluate("s => { s.scrollTop = s.scrollHeight; }")
    page.wait_for_selector("#rows .row[data-event='999999']", timeout=10_000)
    assert shown_events(page)[-1] == 999_999
    scroller.evaluate("s => { s.scrollTop = (s.scrollHeight - s.clientHeight) / 2; }")
    middle = shown_events(page)
    assert abs(middle[0] - 500_000) < 1_000 and middle == list(range(middle[0], middle[0] + len(middle)))
    # Keyboard: Home, then End selects the last event.
    scroller.click()
    page.keyboard.press("Home")
    page.wait_for_selector("#rows .row.selected[data-event='0']")
    page.keyboard.press("End")
    page.wait_for_selector("#rows .row.selected[data-event='999999']")


def add_rule(page, field, relation, value, action="include"):
    page.click("#add-rule")
    rule = page.locator(".rule").last
    rule.locator(".rule-field").select_option(field)
    rule.locator(".rule-relation").select_option(relation)
    rule.locator(".rule-value").fill(value)
    rule.locator(".rule-action").select_option(action)


@pytest.mark.parametrize(
    "rules",
    [
        [("process_name", "is", "NOTEPAD.EXE")],
        [("process_name", "is not", "notepad.exe")],
        [("pid", "less than", "3120")],
        [("pid", "more than", "3120")],
        [("path", "begins with", "c:\\users\\ALICE")],
        [("path", "ends with", ".TXT")],
        [("path", "contains", "documents\\notes")],
        [("path", "excludes", "alice")],
        [("operation", "regex", "^Reg(Open|Close)Key$")],
        [("path", "contains", "<script>")],
        # Same field: includes OR-ed; excludes win; different fields AND-ed.
        [("process_name", "is", "notepad.exe"), ("process_name", "is", "svchost.exe"),
         ("operation", "is", "RegOpenKey", "exclude"), ("result", "is not", "END OF FILE")],
    ],
    ids=lambda rules: "+".join(r[1].replace(" ", "-") for r in rules),
)
def test_each_relation_filters_as_the_module_does(page, demo, demo_url, rules):
    reader = tavik.open_log(demo[0])
    expected = module_indices(reader, rules)
    count = reader.event_count
    reader.close()
    open_page(page, demo_url)
    for rule in rules:
        add_rule(page, *rule)
    page.click("#apply")
    wait_total(page, len(expected), count)
    assert shown_events(page) == expected[: len(shown_events(page))]
    # The filter is in the address: the same view comes back on reload.
    assert "filter=" in page.url
    page.reload()
    page.wait_for_selector("body[data-ready='1']")
    wait_total(page, len(expected), count)
    assert page.locator(".rule").count() == len(rules)


def test_a_refused_rule_shows_the_module_message_beside_it(page, demo_url):
    open_page(page, demo_url)
    add_rule(page, "pid", "is", "4")
    add_rule(page, "path", "regex", "([")
    page.click("#apply")
    error = page.locator(".rule").nth(1).locator(".rule-error")
    error.wait_for()
    page.wait_for_function("() => document.querySelectorAll('.rule-error')[1].textContent !== ''")
    assert "Invalid regular expression" in error.text_content()
    assert page.locator(".rule").nth(0).locator(".rule-error").text_content() == ""
    assert len(shown_events(page)) > 0  # the table stays as it was


def test_properties_show_detail_process_and_stack(page, demo, demo_url, tmp_path):
    path, index = demo
    open_page(page, demo_url)
    page.locator(f"#rows .row[data-event='{index - 2}']").click()
    page.keyboard.press("ArrowDown")
    page.keyboard.press("ArrowDown")
    page.keyboard.press("Enter")
    page.wait_for_function("i => document.getElementById('props-title').textContent.endsWith('#' + i)", arg=index)
    detail = dict(page.eval_on_selector_all("table.detail tr", "rs => rs.map(r => [r.cells[0].textContent, r.cells[1].textContent])"))
    assert detail == {"Offset": "0", "Length": "10"}
    page.screenshot(path=tmp_path / "properties.png")
    page.click("[data-ptab='process']")
    process = page.locator("table.process").text_content()
    assert "C:\\Windows\\explorer.exe" in process and "C:\\Windows\\Explorer.EXE" in process
    assert "ntdll.dll" in page.locator("table.modules").text_content()
    page.click("[data-ptab='stack']")
    frames = page.eval_on_selector_all("table.stack tbody tr", "rs => rs.map(r => r.cells[1].textContent)")
    page.screenshot(path=tmp_path / "stack.png")
    if not hasattr(tavik, "resolve_stack"):
        assert frames == [f"0x{a:x}" for a in STACK]
        pytest.skip("tavik.resolve_stack is not available on this branch")
    assert frames[0] == f"explorer.exe+0x{STACK[0] - EXPLORER_BASE:x}"
    assert frames[2] == f"0x{STACK[2]:x}"


def test_process_tree_click_filters_the_table(page, demo, demo_url, tmp_path):
    reader = tavik.open_log(demo[0])
    expected = module_indices(reader, [("pid", "is", "5012")])
    reader.close()
    open_page(page, demo_url)
    page.click("[data-tab='tree']")
    notepad = page.locator(".proc-name", has_text="notepad.exe")
    # notepad.exe sits under explorer.exe
    assert notepad.evaluate("a => a.closest('ul').closest('li').querySelector('.proc-name').textContent") == "explorer.exe"
    page.screenshot(path=tmp_path / "tree.png")
    notepad.click()
    wait_total(page, len(expected), 34)
    assert shown_events(page) == expected


def test_summary_click_filters_the_table(page, demo, demo_url, tmp_path):
    reader = tavik.open_log(demo[0])
    expected = module_indices(reader, [("operation", "is", "RegOpenKey")])
    reader.close()
    open_page(page, demo_url)
    page.click("[data-tab='summary']")
    page.select_option("#summary-by", "operation")
    row = page.locator(".summary-row", has=page.locator("td", has_text=re.compile("^RegOpenKey$")))
    assert row.locator("td").nth(1).text_content() == str(len(expected))
    page.screenshot(path=tmp_path / "summary.png")
    row.click()
    wait_total(page, len(expected), 34)
    assert shown_events(page) == expected


def test_timeline_drag_selects_a_time_window(page, demo, demo_url):
    open_page(page, demo_url)
    page.wait_for_function("() => document.getElementById('timeline-label').textContent !== ''")
    box = page.locator("#timeline").bounding_box()
    page.mouse.move(box["x"] + 1, box["y"] + 20)
    page.mouse.down()
    page.mouse.move(box["x"] + box["width"] * 0.3, box["y"] + 20)
    page.mouse.up()
    page.wait_for_function("() => document.querySelectorAll('.rule').length === 2")
    bounds = [(page.locator(".rule").nth(i).locator(".rule-relation").input_value(),
               page.locator(".rule").nth(i).locator(".rule-value").input_value()) for i in range(2)]
    reader = tavik.open_log(demo[0])
    expected = module_indices(reader, [("timestamp", rel, value) for rel, value in bounds])
    reader.close()
    assert 0 < len(expected) < 34
    wait_total(page, len(expected), 34)


def test_html_in_the_log_is_shown_as_text(page, demo_url, tmp_path):
    open_page(page, demo_url)
    add_rule(page, "path", "contains", "<script>")
    page.click("#apply")
    wait_total(page, 2, 34)
    paths = page.eval_on_selector_all("#rows .row .cell:nth-child(5)", "cs => cs.map(c => c.textContent)")
    names = page.eval_on_selector_all("#rows .row .cell:nth-child(2)", "cs => cs.map(c => c.textContent)")
    assert paths == [HOSTILE_PATH, HOSTILE_PATH] and HOSTILE_PROCESS in names
    assert HOSTILE_COMMAND in page.locator("#rows").text_content()  # the process-create detail
    page.locator("#rows .row").first.dblclick()
    page.click("[data-ptab='process']")
    assert HOSTILE_COMMAND in page.locator("table.process").text_content()
    page.click("#props-close")
    page.click("[data-tab='tree']")
    page.locator(".proc-name", has_text=HOSTILE_PROCESS).wait_for()
    assert page.locator("main script, main img, main b, #props script, #props img").count() == 0
    page.screenshot(path=tmp_path / "hostile.png")
