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
from tavik.cli.output import time_of_day  # noqa: E402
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


def shown_events(page, near=None):
    # Read in the same evaluation that sees no row still loading: a scroll may
    # render placeholder rows between two separate calls. With `near`, wait
    # until the first row shown is within 1,000 events of it: a scroll renders
    # after the scroll event, not at once.
    return page.wait_for_function(
        "near => { const rs = [...document.querySelectorAll('#rows .row')];"
        " if (rs.some(r => r.dataset.event === undefined)) return null;"
        " const shown = rs.map(r => Number(r.dataset.event));"
        " return near === null || Math.abs(shown[0] - near) < 1000 ? shown : null; }",
        arg=near,
    ).json_value()


def module_indices(reader, rules):
    return reader.filter_events(tavik.rules_to_tree(rules, log=reader), 0)


def test_first_rows_match_the_module(page, demo, demo_url, tmp_path):
    open_page(page, demo_url)
    cells = page.eval_on_selector_all(
        "#rows .row", "rs => rs.map(r => [...r.querySelectorAll('.cell')].map(c => c.textContent))")
    reader = tavik.open_log(demo[0])
    fields = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail_text"]
    expected = reader.read_events_batch(list(range(len(cells))), fields, 0)
    reader.close()
    assert len(cells) >= 20
    assert cells == [[time_of_day(e["timestamp"]), e["process_name"], str(e["pid"]), e["operation"], e["path"],
                      e["result"], e["detail_text"]] for e in expected]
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
    middle = shown_events(page, near=500_000)
    assert middle == list(range(middle[0], middle[0] + len(middle)))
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


# -- the analyst's habits -------------------------------------------------------------------

from conftest import real_captures  # noqa: E402


@pytest.fixture(scope="module")
def mix(tmp_path_factory):
    path = write_mix_log(tmp_path_factory.mktemp("viewer") / "mix.pml", 3000)
    with running(ViewerLog(path)) as url:
        yield path, url


def status_counts(page):
    text = page.locator("#status").text_content()
    shown, total = re.fullmatch(r"([\d,]+) of ([\d,]+) events", text).groups()
    return int(shown.replace(",", "")), int(total.replace(",", ""))


def test_profiling_is_hidden_at_first_and_each_class_toggles(page, mix):
    path, url = mix
    reader = tavik.open_log(path)
    count = lambda tree: len(reader.filter_events(tree, 0))  # noqa: E731
    open_page(page, url)
    wait_total(page, count(["event_class", "!=", "Profiling"]), 3000)
    assert page.locator(".toggle[data-class='Profiling']").get_attribute("aria-pressed") == "false"
    page.click(".toggle[data-class='Profiling']")
    wait_total(page, 3000, 3000)
    page.click(".toggle[data-class='File System']")
    wait_total(page, count(["event_class", "!=", "File System"]), 3000)
    assert "hide=File+System" in page.url or "hide=File%20System" in page.url
    page.reload()
    page.wait_for_selector("body[data-ready='1']")
    wait_total(page, count(["event_class", "!=", "File System"]), 3000)
    reader.close()


def test_a_cell_menu_includes_excludes_and_highlights_its_value(page, mix):
    path, url = mix
    reader = tavik.open_log(path)
    open_page(page, url + "#hide=")
    cell = page.locator("#rows .row[data-event='3'] .cell[data-column='process_name']")
    name = cell.text_content()
    cell.click(button="right")
    page.locator("#cellmenu .menu-item", has_text="Highlight").click()
    page.wait_for_selector("#highlights .chip")
    highlighted = page.eval_on_selector_all("#rows .row.highlighted .cell[data-column='process_name']",
                                            "cs => cs.map(c => c.textContent)")
    assert highlighted and set(highlighted) == {name}
    assert status_counts(page) == (3000, 3000)  # a highlight filters nothing
    cell.click(button="right")
    page.locator("#cellmenu .menu-item", has_text="Exclude").click()
    wait_total(page, len(module_indices(reader, [("process_name", "is", name, "exclude")])), 3000)
    page.locator("#rows .row[data-event='0'] .cell[data-column='operation']").click(button="right")
    page.locator("#cellmenu .menu-item", has_text="Include").click()
    rules = [("process_name", "is", name, "exclude"), ("operation", "is", "RegOpenKey")]
    wait_total(page, len(module_indices(reader, rules)), 3000)
    assert page.locator(".rule").count() == 2
    # Time and detail give no exact rule; they can still be highlighted.
    page.locator("#rows .row").first.locator(".cell[data-column='detail']").click(button="right")
    assert page.locator("#cellmenu .menu-item", has_text="Include").is_disabled()
    reader.close()


def header_titles(page):
    return page.eval_on_selector_all("#table-head .hcell", "cs => cs.map(c => c.dataset.column)")


def test_columns_sort_resize_reorder_and_hide_and_are_remembered(page, mix):
    path, url = mix
    reader = tavik.open_log(path)
    open_page(page, url + "#hide=")
    page.click("#table-head .hcell[data-column='pid']")
    page.wait_for_function("() => location.hash.includes('sort=pid')")
    page.wait_for_function("() => document.querySelector('#table-head .hcell[data-column=\"pid\"]').textContent.includes('\u25b2')")
    first_pid = "p => { const c = document.querySelector('#rows .row .cell[data-column=\"pid\"]'); return c && c.textContent === p; }"
    page.wait_for_function(first_pid, arg="4")  # the sorted rows have arrived
    pids = [e["pid"] for e in reader.read_events_batch(shown_events(page), ["pid"], 0)]
    assert pids == sorted(pids) and pids[0] == 4
    page.click("#table-head .hcell[data-column='pid']")  # descending
    page.wait_for_function("() => location.hash.includes('sort=-pid')")
    page.wait_for_function(first_pid, arg="6000")
    shown = shown_events(page)
    assert reader.read_events_batch(shown[:1], ["pid"], 0)[0]["pid"] == 6000
    # Drag the right edge of Operation 80 pixels wider; move PID before Time of Day; hide Path.
    handle = page.locator("#table-head .hcell[data-column='operation'] .resize").bounding_box()
    page.mouse.move(handle["x"] + 2, handle["y"] + 5)
    page.mouse.down()
    page.mouse.move(handle["x"] + 82, handle["y"] + 5, steps=4)
    page.mouse.up()
    page.drag_and_drop("#table-head .hcell[data-column='pid']", "#table-head .hcell[data-column='time_of_day']")
    page.click("#columns-menu summary")
    page.uncheck("#column-list input[data-column='path']")
    page.click("#columns-menu summary")
    expected = ["pid", "time_of_day", "process_name", "operation", "result", "detail"]
    page.wait_for_function("t => [...document.querySelectorAll('#table-head .hcell')].map(c => c.dataset.column).join() === t",
                           arg=",".join(expected))
    width = page.locator("#table-head .hcell[data-column='operation']").bounding_box()["width"]
    page.reload()
    page.wait_for_selector("body[data-ready='1']")
    assert header_titles(page) == expected
    assert abs(page.locator("#table-head .hcell[data-column='operation']").bounding_box()["width"] - width) < 1
    assert shown_events(page)[0] == shown[0]  # the order is in the address
    # Cells line up with their headers.
    head_x = [c["x"] for c in page.eval_on_selector_all("#table-head .hcell", "cs => cs.map(c => c.getBoundingClientRect().toJSON())")]
    row_x = [c["x"] for c in page.eval_on_selector_all("#rows .row:first-child .cell", "cs => cs.map(c => c.getBoundingClientRect().toJSON())")]
    assert head_x == row_x
    page.click("#columns-menu summary")
    page.click("#columns-reset")
    page.wait_for_function("() => document.querySelectorAll('#table-head .hcell').length === 7")
    reader.close()


@pytest.mark.parametrize("capture", real_captures())
def test_result_and_detail_stay_readable_at_1024_pixels(browser, capture):
    context = browser.new_context(viewport={"width": 1024, "height": 700})
    page = context.new_page()
    with running(ViewerLog(capture)) as url:
        open_page(page, url + "#hide=")
        cells = page.eval_on_selector_all(
            "#rows .row .cell[data-column='result']", "cs => cs.map(c => [c.textContent, c.scrollWidth <= c.clientWidth])")
        detail = page.locator("#table-head .hcell[data-column='detail']").bounding_box()
    context.close()
    assert cells and all(fits for _, fits in cells), [text for text, fits in cells if not fits]
    assert detail["x"] + 150 <= 1024  # at least 150 pixels of Detail on the screen


def selected_event(page):
    page.wait_for_selector("#rows .row.selected[data-event]")
    return int(page.locator("#rows .row.selected").get_attribute("data-event"))


def test_find_and_bookmarks_step_through_the_shown_events(page, mix):
    path, url = mix
    reader = tavik.open_log(path)
    expected = module_indices(reader, [("event_class", "is not", "Profiling"), ("path", "contains", "alice")])
    open_page(page, url)
    page.keyboard.press("Control+f")
    assert page.locator("#find-text").is_visible()
    page.fill("#find-text", "ALICE")
    page.keyboard.press("Enter")
    page.wait_for_function("e => document.querySelector('#rows .row.selected')?.dataset.event === e", arg=str(expected[0]))
    page.keyboard.press("Enter")
    page.wait_for_function("e => document.querySelector('#rows .row.selected')?.dataset.event === e", arg=str(expected[1]))
    page.keyboard.press("Shift+Enter")
    page.wait_for_function("e => document.querySelector('#rows .row.selected')?.dataset.event === e", arg=str(expected[0]))
    assert status_counts(page)[0] == len(module_indices(reader, [("event_class", "is not", "Profiling")]))  # no filter
    # Bookmark two events, then jump between them from the top.
    page.click("#bookmark-toggle")
    page.locator("#scroller").focus()
    for _ in range(5):
        page.keyboard.press("ArrowDown")
    second = selected_event(page)
    page.keyboard.press("Control+b")
    page.wait_for_selector(f"#rows .row.bookmarked[data-event='{second}']")
    page.keyboard.press("Home")
    page.keyboard.press("F2")
    page.wait_for_function("e => document.querySelector('#rows .row.selected')?.dataset.event === e", arg=str(expected[0]))
    page.keyboard.press("F2")
    page.wait_for_function("e => document.querySelector('#rows .row.selected')?.dataset.event === e", arg=str(second))
    page.keyboard.press("Shift+F2")
    page.wait_for_function("e => document.querySelector('#rows .row.selected')?.dataset.event === e", arg=str(expected[0]))
    page.reload()  # bookmarks are remembered
    page.wait_for_selector("body[data-ready='1']")
    assert page.locator("#rows .row.bookmarked").count() == 2
    reader.close()


def test_properties_follow_the_arrow_keys_and_copy_all(browser, demo, demo_url):
    context = browser.new_context(viewport=VIEWPORT)
    context.grant_permissions(["clipboard-read", "clipboard-write"])
    page = context.new_page()
    open_page(page, demo_url)
    page.locator("#rows .row[data-event='3']").dblclick()
    page.wait_for_function("() => document.getElementById('props-title').textContent.endsWith('#3')")
    page.keyboard.press("ArrowDown")
    page.wait_for_function("() => document.getElementById('props-title').textContent.endsWith('#4')")
    page.keyboard.press("ArrowDown")
    page.keyboard.press("ArrowUp")
    page.wait_for_function("() => document.getElementById('props-title').textContent.endsWith('#4')")
    assert selected_event(page) == 4
    page.click("#props-copy")
    text = page.evaluate("() => navigator.clipboard.readText()")
    reader = tavik.open_log(demo[0])
    [e] = reader.read_events_batch([4], ["operation", "path", "process_name"], 0)
    reader.close()
    assert text.startswith("Event #4\n")
    assert f"Operation:\t{e['operation']}" in text and f"Path:\t{e['path']}" in text and "\nProcess\n" in text
    context.close()


@pytest.fixture(scope="module")
def family_url(tmp_path_factory):
    from tavik.testing import EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_PROCESS, PmlWriter
    from tavik.testing import details_fs as fs
    from tavik.testing import details_process as proc

    w = PmlWriter()
    w.add_process(process_index=1, pid=500, process_name="first.exe")
    w.add_process(process_index=2, pid=500, process_name="second.exe", parent_process_index=1, parent_pid=500)
    w.add_process(process_index=3, pid=9, process_name="idle.exe", parent_process_index=2, parent_pid=500)
    for i in range(3):
        w.add_event(process_index=1, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_WRITE_FILE,
                    details=fs.fs_detail(True, io=fs.read_write_io(True, length=4), path=f"C:\\out\\{i}.txt"))
    w.add_event(process_index=2, event_class=EVENT_CLASS_PROCESS, operation=proc.OP_PROCESS_CREATE,
                details=proc.process_create(777, "C:\\Tools\\child.exe", "child.exe /quiet"))
    path = write_log(tmp_path_factory.mktemp("viewer") / "family.pml", w)
    with running(ViewerLog(path)) as url:
        yield url


def test_process_tree_marks_collapses_searches_and_filters_by_process_index(page, family_url):
    open_page(page, family_url)
    page.click("[data-tab='tree']")
    page.wait_for_selector("#tree li")
    first = page.locator("li[data-key='p1']")
    assert first.locator("> .proc .proc-events").text_content() == "3 events"
    assert page.locator("li[data-key='p3'] > .proc").get_attribute("class") == "proc no-events"
    child = page.locator(".created-only .proc-name")
    assert child.text_content() == "child.exe"  # known only from the Process Create event, under second.exe
    assert child.evaluate("a => a.closest('ul').closest('li').dataset.key") == "p2"
    first.locator("> .proc .twisty").click()
    assert not page.locator("li[data-key='p2']").is_visible()
    first.locator("> .proc .twisty").click()
    page.fill("#tree-search", "IDLE")
    assert page.locator("li[data-key='p3']").is_visible() and not page.locator(".created-only").is_visible()
    page.fill("#tree-search", "")
    page.locator("li[data-key='p2'] > .proc .proc-name").click()
    wait_total(page, 1, 4)  # PID 500 has 4 events; second.exe, process index 2, has 1
    assert page.locator(".rule .rule-field").input_value() == "process_index"
    page.click("[data-tab='tree']")
    child.click()
    wait_total(page, 1, 4)
    assert shown_events(page) == [3]


def test_summaries_align_and_every_row_filters_to_its_events(page, mix):
    path, url = mix
    reader = tavik.open_log(path)
    open_page(page, url)
    page.click("[data-tab='summary']")
    for by in ["network", "files", "processes", "result"]:
        page.select_option("#summary-by", by)
        page.wait_for_function("() => document.getElementById('summary-status').textContent.includes('rows')")
        heads = page.eval_on_selector_all("#summary-table th", "cs => cs.map(c => c.getBoundingClientRect().left)")
        cells = page.eval_on_selector_all("#summary-table tbody tr:first-child td",
                                          "cs => cs.map(c => c.getBoundingClientRect().left)")
        assert heads == cells, by
    page.select_option("#summary-by", "network")
    page.wait_for_function("() => document.querySelector('#summary-table th')?.textContent === 'Endpoints'")
    row = page.locator("#summary-table tbody tr").first
    assert " -> fileserver.corp:microsoft-ds" in row.locator("td").first.text_content()  # names as the log shows them
    events = int(row.locator("td").nth(1).text_content().replace(",", ""))
    row.click()
    wait_total(page, events, 3000)  # the filter tests the numeric endpoints behind the names
    reader.close()


def test_a_process_name_with_a_lone_surrogate_filters_from_its_summary_row(page, tmp_path):
    from tavik.testing import PmlWriter

    w = PmlWriter()
    w.add_process(process_index=1, process_name="bad\ud800name.exe")
    w.add_process(process_index=2, process_name="good.exe")
    for i in range(5):
        w.add_event(process_index=1 + i % 2)
    with running(ViewerLog(write_log(tmp_path / "surrogate.pml", w))) as url:
        open_page(page, url)
        page.click("[data-tab='summary']")
        page.select_option("#summary-by", "operation")
        page.select_option("#summary-by", "path")
        page.select_option("#summary-by", "process")
        page.wait_for_function("() => document.querySelector('#summary-table th')?.textContent === 'Process'")
        page.locator("#summary-table tbody tr", has_text="name.exe").click()
        wait_total(page, 3, 5)
        page.locator("#rows .row").first.locator(".cell[data-column='process_name']").click(button="right")
        page.locator("#cellmenu .menu-item", has_text="Exclude").click()
        wait_total(page, 0, 5)


def test_export_downloads_the_filtered_view_as_the_capture_tool_writes_csv(page, mix, tmp_path):
    import subprocess
    import sys

    path, url = mix
    open_page(page, url)
    add_rule(page, "operation", "regex", "^Reg")
    page.click("#apply")
    page.wait_for_function("() => location.hash.includes('filter=')")
    page.click("#export-menu summary")
    with page.expect_download() as info:
        page.click("#export-list [data-format='csv']")
    download = info.value
    assert download.suggested_filename == "mix-filtered.csv"
    target = tmp_path / "x.csv"
    download.save_as(target)
    expected = subprocess.run([sys.executable, "-m", "tavik", "events", str(path), "--where", "operation", "regex",
                               "^Reg", "--format", "viewer-csv"], capture_output=True, check=True,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout
    assert target.read_bytes() == expected


def test_behaviour_graph_nodes_filter_the_table(page, family_url):
    if shutil.which("dot") is None:
        pytest.skip("Graphviz's dot is not installed (sh tools/setup.sh)")
    open_page(page, family_url)
    page.click("[data-tab='tree']")
    page.locator("li[data-key='p1'] > .proc .proc-graph").click()
    page.wait_for_selector("#graph svg g.gnode")
    names = page.eval_on_selector_all("#graph g.gnode title", "ts => ts.map(t => t.textContent)")
    assert len(names) == 3 + 3  # three processes, three files
    assert page.locator("#graph svg script, #graph svg foreignObject").count() == 0
    page.locator("#graph g.gnode", has_text="C:\\out\\1.txt").click()
    wait_total(page, 1, 4)
