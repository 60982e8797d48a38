// tavik viewer page: a virtual event table over the server's JSON API.
// Every text that comes from the log is put in the page as a text node
// (textContent / append of strings), never parsed as markup; the behaviour
// graph's SVG is parsed as XML and only its drawing elements are kept.
"use strict";

(() => {
  const TOKEN = new URLSearchParams(location.search).get("token") || "";
  // One id per open page: the server cancels this page's older requests of a kind when a newer one comes.
  const VIEW_ID = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const ROW_H = 22;           // pixel height of one table row (matches style.css)
  const PAGE = 100;           // rows per request
  const MAX_SPACER = 8000000; // browsers cap element heights; larger tables scroll by ratio
  const MAX_PAGES = 60;       // pages of rows kept in memory
  const LAYOUT_KEY = "tavik.viewer.layout.v1";
  const CLASS_COLOURS = {
    "Process": "#6b8fd6", "Registry": "#d6a24b", "File System": "#5fae6e",
    "Profiling": "#9a9a9a", "Network": "#a371c9",
  };
  const HIGHLIGHT_COLOURS = ["#fff3a0", "#ffd0d0", "#c8f0ff", "#d8ffc8", "#f0d0ff"];
  // Fixed widths; Path and Detail share what is left (each at least its minimum), so that
  // at 1024 pixels Result shows its whole text and Detail stays on the screen.
  const WIDTHS = {
    time_of_day: 112, process_name: 110, pid: 56, operation: 135, result: 250,
    event_index: 80, timestamp: 200, tid: 56, duration: 90, event_class: 100,
    category: 110, user: 200, command_line: 360, image_path: 300, integrity: 90, session: 70,
    parent_pid: 80, is_64_bit: 90, authentication_id: 150, virtualized: 90, company: 160,
    description: 200, version: 120,
  };
  const FLEX = { path: [150, 1], detail: [180, 1.3] };
  // Cells whose value makes an exact rule: the time of day and the detail only highlight.
  const NO_RULE = new Set(["time_of_day", "detail"]);

  const state = {
    info: null,
    columns: [],      // ids of the shown columns, in order
    widths: {},       // widths the user set, by column id
    rules: [],        // rules being edited in the filter bar
    applied: [],      // rules of the table now shown
    hide: new Set(["Profiling"]), // event classes hidden, as the capture tool starts
    sort: null,       // {column, desc} or null for event order
    total: 0,
    pages: new Map(), // page number -> rows
    pending: new Set(),
    gen: 0,           // bumped on every change of the table; stale answers are dropped
    abort: null,      // AbortController of the table's requests
    selected: -1,     // selected row position
    tab: "events",
    ptab: "event",
    props: null,
    timeline: null,
    highlights: [],   // {column, value, colour}
    bookmarks: new Set(),
    processes: null,
    warnings: [],
  };

  const $ = (id) => document.getElementById(id);
  const fmt = (n) => Number(n).toLocaleString("en-US");

  // Element builder: children that are not nodes become text nodes.
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null) continue;
      if (k === "class") e.className = v;
      else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
    }
    for (const c of children) {
      if (c === undefined || c === null) continue;
      e.append(c instanceof Node ? c : String(c));
    }
    return e;
  }

  async function api(path, params, signal) {
    const q = new URLSearchParams({ view: VIEW_ID, ...(params || {}) });
    const res = await fetch(path + "?" + q, { headers: { "X-Tavik-Token": TOKEN }, signal });
    let body = null;
    try { body = await res.json(); } catch (e) { body = { error: res.status + " " + res.statusText }; }
    if (!res.ok) {
      const err = new Error((body && body.error) || res.statusText);
      err.rule = body ? body.rule : null;
      err.status = res.status;
      err.superseded = !!(body && body.superseded);
      throw err;
    }
    return body;
  }

  function filterParam(rules) {
    return rules.length ? { filter: JSON.stringify(rules) } : {};
  }

  // What the table shows: the filter, the hidden classes and the order.
  function viewParams() {
    const p = { ...filterParam(state.applied), hide: [...state.hide].join(",") };
    if (state.sort) p.sort = (state.sort.desc ? "-" : "") + state.sort.column;
    return p;
  }

  function quiet(e) { return e.name === "AbortError" || e.superseded; }

  // ---- address and remembered layout ------------------------------------------

  function readHash() {
    const h = new URLSearchParams(location.hash.slice(1));
    let rules = [];
    try {
      const parsed = JSON.parse(h.get("filter") || "[]");
      if (Array.isArray(parsed)) {
        rules = parsed.filter((r) => r && typeof r === "object").map((r) => ({
          field: String(r.field ?? ""), relation: String(r.relation ?? "is"),
          value: String(r.value ?? ""), action: String(r.action ?? "include"),
        }));
      }
    } catch (e) { rules = []; }
    const hide = h.has("hide") ? new Set((h.get("hide") || "").split(",").filter((c) => state.info.classes.includes(c)))
      : new Set(["Profiling"]);
    const sortText = h.get("sort") || "";
    const column = sortText.replace(/^-/, "");
    const sort = state.info.columns.some((c) => c.id === column) ? { column, desc: sortText.startsWith("-") } : null;
    return { rules, hide, sort };
  }

  function writeHash() {
    const h = new URLSearchParams();
    if (state.applied.length) h.set("filter", JSON.stringify(state.applied));
    const hide = [...state.hide].join(",");
    if (hide !== "Profiling") h.set("hide", hide);
    if (state.sort) h.set("sort", (state.sort.desc ? "-" : "") + state.sort.column);
    const text = h.toString();
    history.replaceState(null, "", location.pathname + location.search + (text ? "#" + text : ""));
  }

  function storageKey(what) { return `${LAYOUT_KEY}.${what}.${state.info.name}.${state.info.event_count}`; }

  function loadLayout() {
    const ids = state.info.columns.map((c) => c.id);
    state.columns = state.info.columns.filter((c) => c.default).map((c) => c.id);
    try {
      const saved = JSON.parse(localStorage.getItem(LAYOUT_KEY) || "null");
      if (saved && Array.isArray(saved.columns)) {
        const cols = saved.columns.filter((c) => ids.includes(c));
        if (cols.length) state.columns = [...new Set(cols)];
        for (const [k, v] of Object.entries(saved.widths || {})) {
          if (ids.includes(k) && Number.isFinite(v)) state.widths[k] = Math.max(40, Math.min(2000, v));
        }
        if (Array.isArray(saved.highlights)) {
          state.highlights = saved.highlights.filter((h) => h && ids.includes(h.column))
            .map((h) => ({ column: String(h.column), value: String(h.value), colour: HIGHLIGHT_COLOURS.includes(h.colour) ? h.colour : HIGHLIGHT_COLOURS[0] }));
        }
      }
      const marks = JSON.parse(localStorage.getItem(storageKey("bookmarks")) || "[]");
      if (Array.isArray(marks)) state.bookmarks = new Set(marks.filter((m) => Number.isInteger(m)));
    } catch (e) { /* a damaged saved layout is ignored */ }
  }

  function saveLayout() {
    try {
      localStorage.setItem(LAYOUT_KEY, JSON.stringify({ columns: state.columns, widths: state.widths, highlights: state.highlights }));
      localStorage.setItem(storageKey("bookmarks"), JSON.stringify([...state.bookmarks]));
    } catch (e) { /* storage full or refused: the layout lasts for this page only */ }
  }

  // ---- filter bar -----------------------------------------------------------

  function ruleFields() {
    // Every column can be filtered; the time of day is a time like the date.
    return [...state.info.columns.filter((c) => c.id !== "time_of_day").map((c) => [c.id, c.title]),
      ["process_index", "Process Index"]];
  }

  function renderRules() {
    const box = $("rules");
    box.replaceChildren();
    state.rules.forEach((rule, i) => {
      const field = el("select", { class: "rule-field", "aria-label": "Column",
        onchange: (e) => { rule.field = e.target.value; } });
      const fields = ruleFields();
      if (!fields.some(([id]) => id === rule.field)) fields.push([rule.field, rule.field]);
      for (const [id, title] of fields) field.append(el("option", { value: id }, title));
      field.value = rule.field;
      const rel = el("select", { class: "rule-relation", "aria-label": "Relation",
        onchange: (e) => { rule.relation = e.target.value; } });
      const relations = state.info.relations.includes(rule.relation) ? state.info.relations : [...state.info.relations, rule.relation];
      for (const r of relations) rel.append(el("option", { value: r }, r));
      rel.value = rule.relation;
      const value = el("input", { class: "rule-value", type: "text", "aria-label": "Value", spellcheck: "false",
        oninput: (e) => { rule.value = e.target.value; },
        onkeydown: (e) => { if (e.key === "Enter") applyFilter(); } });
      value.value = rule.value;
      const action = el("select", { class: "rule-action", "aria-label": "Action",
        onchange: (e) => { rule.action = e.target.value; } },
        el("option", { value: "include" }, "Include"), el("option", { value: "exclude" }, "Exclude"));
      action.value = rule.action === "exclude" ? "exclude" : "include";
      const remove = el("button", { type: "button", class: "rule-remove", title: "Remove rule",
        onclick: () => { state.rules.splice(i, 1); renderRules(); } }, "\u00d7");
      box.append(el("div", { class: "rule", "data-rule": String(i) }, field, rel, value, action, remove,
        el("span", { class: "rule-error error" })));
    });
  }

  function showRuleErrors(errors, general) {
    document.querySelectorAll(".rule-error").forEach((e) => { e.textContent = ""; e.classList.remove("warning"); });
    $("filter-error").textContent = general || "";
    for (const { rule, error, warning } of errors) {
      const row = document.querySelector(`.rule[data-rule="${Number(rule)}"] .rule-error`);
      if (row) { row.textContent = error; row.classList.toggle("warning", !!warning); }
      else $("filter-error").textContent = error;
    }
  }

  async function applyFilter() {
    const rules = state.rules.map((r) => ({ ...r }));
    try {
      const { errors } = await api("/api/check", filterParam(rules));
      if (errors.length) { showRuleErrors(errors); return false; }
    } catch (e) {
      showRuleErrors(e.rule !== null && e.rule !== undefined ? [{ rule: e.rule, error: e.message }] : [], e.message);
      return false;
    }
    showRuleErrors([]);
    state.applied = rules;
    writeHash();
    await reload();
    return true;
  }

  function addRules(rules, replaceFields) {
    if (replaceFields) state.rules = state.rules.filter((r) => !replaceFields.includes(r.field));
    state.rules.push(...rules);
    renderRules();
    return applyFilter();
  }

  function renderClassToggles() {
    const box = $("class-toggles");
    box.replaceChildren(...state.info.classes.map((name) => {
      const shown = !state.hide.has(name);
      return el("button", {
        type: "button", class: "toggle" + (shown ? " on" : ""), "data-class": name, "aria-pressed": String(shown),
        title: (shown ? "Hide " : "Show ") + name + " events",
        onclick: () => {
          if (state.hide.has(name)) state.hide.delete(name); else state.hide.add(name);
          renderClassToggles();
          writeHash();
          reload();
        },
      }, el("span", { class: "swatch", style: null }), name);
    }));
    box.querySelectorAll(".toggle").forEach((b) => {
      b.querySelector(".swatch").style.background = CLASS_COLOURS[b.dataset.class] || "#888";
    });
  }

  // ---- highlights -------------------------------------------------------------

  function renderHighlights() {
    $("highlights").replaceChildren(...state.highlights.map((h, i) => {
      const chip = el("span", { class: "chip", title: "Rows whose value is this are coloured" },
        `${columnTitle(h.column)} is ${h.value}`,
        el("button", { type: "button", class: "chip-remove", "aria-label": "Remove highlight",
          onclick: () => { state.highlights.splice(i, 1); saveLayout(); renderHighlights(); render(); } }, "\u00d7"));
      chip.style.background = h.colour;
      return chip;
    }));
  }

  function highlightOf(data) {
    for (const h of state.highlights) {
      const v = data[h.column];
      if (v !== undefined && v !== null && String(v) === h.value) return h.colour;
    }
    return null;
  }

  // ---- columns ---------------------------------------------------------------

  function columnTitle(id) {
    const c = state.info.columns.find((x) => x.id === id);
    return c ? c.title : id;
  }

  function renderColumnMenu() {
    const list = $("column-list");
    list.replaceChildren();
    for (const c of state.info.columns) {
      const box = el("input", { type: "checkbox", "data-column": c.id, onchange: (e) => {
        if (e.target.checked) { if (!state.columns.includes(c.id)) state.columns.push(c.id); }
        else if (state.columns.length > 1) state.columns = state.columns.filter((x) => x !== c.id);
        else e.target.checked = true;
        saveLayout();
        reload();
      } });
      box.checked = state.columns.includes(c.id);
      list.append(el("label", {}, box, " " + c.title));
    }
    list.append(el("button", { type: "button", id: "columns-reset", onclick: () => {
      state.columns = state.info.columns.filter((c) => c.default).map((c) => c.id);
      state.widths = {};
      saveLayout();
      renderColumnMenu();
      reload();
    } }, "Reset columns"));
  }

  // Pixel width of each shown column: the user's, a fixed one, or a share of the room left.
  function columnWidths() {
    const room = Math.max(200, $("scroller").clientWidth);
    const out = {};
    let fixed = 0;
    const flex = [];
    for (const c of state.columns) {
      if (state.widths[c]) out[c] = state.widths[c];
      else if (FLEX[c]) { flex.push(c); continue; } else out[c] = WIDTHS[c] || 120;
      fixed += out[c];
    }
    const shares = flex.reduce((s, c) => s + FLEX[c][1], 0);
    const left = room - fixed;
    for (const c of flex) out[c] = Math.max(FLEX[c][0], Math.floor((left * FLEX[c][1]) / shares));
    return out;
  }

  function gridTemplate(widths) { return state.columns.map((c) => widths[c] + "px").join(" "); }
  function tableWidth(widths) { return state.columns.reduce((sum, c) => sum + widths[c], 0); }

  function renderHead() {
    const head = $("table-head");
    const widths = columnWidths();
    const row = el("div", { class: "row head" });
    row.style.gridTemplateColumns = gridTemplate(widths);
    row.style.width = tableWidth(widths) + "px";
    for (const c of state.columns) {
      const sorted = state.sort && state.sort.column === c ? (state.sort.desc ? " \u25bc" : " \u25b2") : "";
      const cell = el("div", { class: "cell hcell", "data-column": c, draggable: "true", title: "Sort by " + columnTitle(c) },
        el("span", { class: "htitle" }, columnTitle(c) + sorted),
        el("span", { class: "resize", "aria-hidden": "true" }));
      row.append(cell);
    }
    head.replaceChildren(row);
    head.scrollLeft = $("scroller").scrollLeft;
  }

  function setupHead() {
    const head = $("table-head");
    let drag = null;
    head.addEventListener("click", (e) => {
      const cell = e.target.closest(".hcell");
      if (!cell || e.target.classList.contains("resize")) return;
      const c = cell.dataset.column;
      // Ascending, descending, then back to the event order.
      if (!state.sort || state.sort.column !== c) state.sort = { column: c, desc: false };
      else if (!state.sort.desc) state.sort = { column: c, desc: true };
      else state.sort = null;
      writeHash();
      reload();
    });
    head.addEventListener("mousedown", (e) => {
      if (!e.target.classList.contains("resize")) return;
      e.preventDefault();
      const c = e.target.parentElement.dataset.column;
      drag = { column: c, x: e.clientX, width: columnWidths()[c] };
    });
    window.addEventListener("mousemove", (e) => {
      if (!drag) return;
      state.widths[drag.column] = Math.max(40, drag.width + e.clientX - drag.x);
      renderHead();
      render();
    });
    window.addEventListener("mouseup", () => { if (drag) { drag = null; saveLayout(); } });
    head.addEventListener("dragstart", (e) => {
      const cell = e.target.closest(".hcell");
      if (!cell) return;
      e.dataTransfer.setData("text/x-tavik-column", cell.dataset.column);
      e.dataTransfer.effectAllowed = "move";
    });
    head.addEventListener("dragover", (e) => { if (e.target.closest(".hcell")) e.preventDefault(); });
    head.addEventListener("drop", (e) => {
      const target = e.target.closest(".hcell");
      const moved = e.dataTransfer.getData("text/x-tavik-column");
      if (!target || !moved || moved === target.dataset.column) return;
      e.preventDefault();
      moveColumn(moved, target.dataset.column);
    });
  }

  function moveColumn(moved, before) {
    const cols = state.columns.filter((c) => c !== moved);
    cols.splice(cols.indexOf(before), 0, moved);
    state.columns = cols;
    saveLayout();
    renderHead();
    render();
  }

  // ---- the virtual table -----------------------------------------------------

  function spacerHeight() { return Math.min(state.total * ROW_H, MAX_SPACER); }
  function visibleRows() { return Math.max(1, Math.ceil($("scroller").clientHeight / ROW_H)); }
  function scaled() { return state.total * ROW_H > MAX_SPACER; }

  // First row position shown for the scroller's offset.
  function firstFromScroll() {
    const sc = $("scroller");
    if (!scaled()) return Math.floor(sc.scrollTop / ROW_H);
    const room = Math.max(1, spacerHeight() - sc.clientHeight);
    const last = Math.max(0, state.total - visibleRows() + 1);
    return Math.min(last, Math.round((sc.scrollTop / room) * last));
  }

  function scrollToFirst(first) {
    const sc = $("scroller");
    if (!scaled()) { sc.scrollTop = first * ROW_H; return; }
    const last = Math.max(1, state.total - visibleRows() + 1);
    sc.scrollTop = (Math.min(first, last) / last) * Math.max(0, spacerHeight() - sc.clientHeight);
  }

  function ensureVisible(pos) {
    const first = firstFromScroll();
    const n = visibleRows() - 1;
    if (pos < first) scrollToFirst(pos);
    else if (pos >= first + n) scrollToFirst(pos - n + 1);
    render();
  }

  function cacheRows(pageNo, rows) {
    state.pages.set(pageNo, rows);
    if (state.pages.size > MAX_PAGES) state.pages.delete(state.pages.keys().next().value);
  }

  async function fetchPage(pageNo) {
    if (state.pages.has(pageNo) || state.pending.has(pageNo)) return;
    const gen = state.gen;
    state.pending.add(pageNo);
    try {
      const data = await api("/api/rows", {
        offset: pageNo * PAGE, limit: PAGE, columns: state.columns.join(","), ...viewParams(),
      }, state.abort.signal);
      if (gen !== state.gen) return;
      state.total = data.total;
      cacheRows(pageNo, data.rows);
      render();
    } catch (e) {
      if (gen !== state.gen || quiet(e)) return;
      setStatus(e.message);
    } finally {
      if (gen === state.gen) state.pending.delete(pageNo);
    }
  }

  function rowAt(pos) {
    const rows = state.pages.get(Math.floor(pos / PAGE));
    return rows ? rows[pos % PAGE] : undefined;
  }

  // A row's data, fetching its page first when needed.
  async function loadRow(pos) {
    let data = rowAt(pos);
    if (data) return data;
    await fetchPage(Math.floor(pos / PAGE));
    return rowAt(pos);
  }

  function render() {
    const sc = $("scroller");
    const widths = columnWidths();
    $("spacer").style.height = spacerHeight() + "px";
    $("spacer").style.width = tableWidth(widths) + "px";
    const first = firstFromScroll();
    const count = visibleRows() + 1;
    const box = $("rows");
    box.style.top = (scaled() ? sc.scrollTop : first * ROW_H) + "px";
    const grid = gridTemplate(widths);
    const out = [];
    for (let pos = first; pos < Math.min(state.total, first + count); pos++) {
      const data = rowAt(pos);
      const cls = data ? "c-" + String(data.event_class || "").toLowerCase().replace(/[^a-z]+/g, "-") : "loading";
      const marked = data && state.bookmarks.has(data.event_index);
      const row = el("div", { class: "row " + cls + (pos === state.selected ? " selected" : "") + (marked ? " bookmarked" : ""),
        "data-pos": String(pos), "data-event": data ? String(data.event_index) : null });
      row.style.gridTemplateColumns = grid;
      const colour = data ? highlightOf(data) : null;
      if (colour && pos !== state.selected) { row.style.background = colour; row.classList.add("highlighted"); }
      for (const c of state.columns) {
        const v = data ? (data.error && c === "detail" ? data.error : data[c]) : (c === state.columns[0] ? "\u2026" : "");
        const text = v === undefined || v === null ? "" : String(v);
        row.append(el("div", { class: "cell", "data-column": c, title: text.length > 30 ? text : null }, text));
      }
      out.push(row);
      if (!data) fetchPage(Math.floor(pos / PAGE));
    }
    box.replaceChildren(...out);
    setStatus();
  }

  function setStatus(message) {
    const all = state.info ? state.info.event_count : 0;
    $("status").textContent = message || `${fmt(state.total)} of ${fmt(all)} events`;
  }

  async function reload() {
    state.gen += 1;
    if (state.abort) state.abort.abort();
    state.abort = new AbortController();
    state.pages.clear();
    state.pending.clear();
    state.selected = -1;
    renderHead();
    const gen = state.gen;
    setStatus(state.sort ? "Sorting\u2026" : "Filtering\u2026");
    try {
      const data = await api("/api/rows", {
        offset: 0, limit: PAGE, columns: state.columns.join(","), ...viewParams(),
      }, state.abort.signal);
      if (gen !== state.gen) return;
      state.total = data.total;
      state.warnings = data.warnings || [];
      cacheRows(0, data.rows);
      $("scroller").scrollTop = 0;
      render();
      const userRules = state.applied.length;
      showRuleErrors(state.warnings.filter((w) => w.rule !== null && w.rule < userRules).map((w) => ({ ...w, warning: true })),
        state.warnings.filter((w) => w.rule === null || w.rule >= userRules).map((w) => w.error).join("; "));
    } catch (e) {
      if (gen !== state.gen || quiet(e)) return;
      state.total = 0;
      render();
      showRuleErrors(e.rule !== null && e.rule !== undefined ? [{ rule: e.rule, error: e.message }] : [], e.message);
    }
    loadTimeline();
    if (state.tab === "summary") loadSummary();
  }

  function select(pos) {
    if (state.total === 0) return;
    state.selected = Math.max(0, Math.min(state.total - 1, pos));
    ensureVisible(state.selected);
  }

  function onKey(e) {
    const page = Math.max(1, visibleRows() - 1);
    const keys = {
      ArrowDown: () => select(state.selected + 1), ArrowUp: () => select(Math.max(0, state.selected - 1)),
      PageDown: () => select(state.selected + page), PageUp: () => select(Math.max(0, state.selected - page)),
      Home: () => select(0), End: () => select(state.total - 1),
      Enter: () => openSelected(),
    };
    if (keys[e.key]) { e.preventDefault(); keys[e.key](); }
  }

  async function openSelected() {
    if (state.selected < 0) return;
    const data = await loadRow(state.selected);
    if (data) openProps(data.event_index);
  }

  // ---- cell menu: include, exclude, highlight ---------------------------------

  function openCellMenu(e) {
    const cell = e.target.closest(".cell[data-column]");
    const row = e.target.closest(".row");
    if (!cell || !row || !row.dataset.pos) return;
    const data = rowAt(Number(row.dataset.pos));
    if (!data) return;
    e.preventDefault();
    const column = cell.dataset.column;
    const raw = data[column];
    const value = raw === undefined || raw === null ? "" : String(raw);
    const field = column === "is_64_bit" ? "is_64_bit" : column;
    const ruleValue = column === "is_64_bit" ? (value === "64-bit" ? "True" : "False") : value;
    const short = value.length > 40 ? value.slice(0, 39) + "\u2026" : value;
    const menu = $("cellmenu");
    const item = (label, action, disabled) => el("button", { type: "button", class: "menu-item", role: "menuitem",
      disabled: disabled ? "disabled" : null, onclick: () => { closeCellMenu(); action(); } }, label);
    const exact = !NO_RULE.has(column);
    menu.replaceChildren(
      item(`Include '${short}'`, () => addRules([{ field, relation: "is", value: ruleValue, action: "include" }]), !exact),
      item(`Exclude '${short}'`, () => addRules([{ field, relation: "is", value: ruleValue, action: "exclude" }]), !exact),
      item(`Highlight '${short}'`, () => {
        state.highlights.push({ column, value, colour: HIGHLIGHT_COLOURS[state.highlights.length % HIGHLIGHT_COLOURS.length] });
        saveLayout(); renderHighlights(); render();
      }),
      item("Copy", () => copyText(value)),
    );
    menu.classList.remove("hidden");
    const w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.min(e.clientX, window.innerWidth - w - 4) + "px";
    menu.style.top = Math.min(e.clientY, window.innerHeight - h - 4) + "px";
    menu.querySelector("button:not([disabled])").focus();
  }

  function closeCellMenu() { $("cellmenu").classList.add("hidden"); }

  async function copyText(text) {
    try { await navigator.clipboard.writeText(text); return; } catch (e) { /* fall back below */ }
    const area = el("textarea", { class: "offscreen" });
    area.value = text;
    document.body.append(area);
    area.select();
    try { document.execCommand("copy"); } finally { area.remove(); }
  }

  // ---- find and bookmarks -----------------------------------------------------

  function openFind() {
    $("findbar").classList.remove("hidden");
    $("find-text").focus();
    $("find-text").select();
  }

  async function find(forward) {
    const text = $("find-text").value;
    if (!text) { openFind(); return; }
    $("find-status").textContent = "Searching\u2026";
    const gen = state.gen;
    try {
      const data = await api("/api/find", { text, from: state.selected, direction: forward ? "next" : "previous", ...viewParams() });
      if (gen !== state.gen) return;
      if (data.position === null) { $("find-status").textContent = forward ? "No more matches below" : "No more matches above"; return; }
      $("find-status").textContent = "";
      select(data.position);
    } catch (e) {
      if (!quiet(e)) $("find-status").textContent = e.message;
    }
  }

  async function toggleBookmark() {
    if (state.selected < 0) return;
    const data = await loadRow(state.selected);
    if (!data) return;
    if (state.bookmarks.has(data.event_index)) state.bookmarks.delete(data.event_index);
    else state.bookmarks.add(data.event_index);
    saveLayout();
    render();
  }

  async function jumpBookmark(forward) {
    if (!state.bookmarks.size) { setStatus("No bookmarks (Ctrl+B bookmarks the selected event)"); return; }
    try {
      const { positions } = await api("/api/positions", { events: [...state.bookmarks].join(","), ...viewParams() });
      const next = forward ? positions.find((p) => p > state.selected) : [...positions].reverse().find((p) => p < state.selected);
      if (next === undefined) { setStatus(forward ? "No bookmark below" : "No bookmark above"); return; }
      select(next);
    } catch (e) { if (!quiet(e)) setStatus(e.message); }
  }

  // ---- properties ------------------------------------------------------------

  function kvTable(pairs, cls) {
    const body = el("tbody");
    for (const [k, v] of pairs) body.append(el("tr", {}, el("th", {}, String(k)), el("td", {}, v === null || v === undefined ? "" : String(v))));
    return el("table", { class: "kv " + (cls || "") }, body);
  }

  function gridTable(headers, rows, cls) {
    const head = el("tr", {}, ...headers.map((h) => el("th", {}, h)));
    const body = el("tbody", {}, ...rows.map((r) => el("tr", {}, ...r.map((v) => el("td", {}, v === null || v === undefined ? "" : String(v))))));
    return el("table", { class: "grid " + (cls || "") }, el("thead", {}, head), body);
  }

  async function openProps(eventIndex) {
    try {
      state.props = await api("/api/event/" + encodeURIComponent(eventIndex));
    } catch (e) {
      state.props = { event_index: eventIndex, error: e.message, fields: [], detail: [], process: null, stack: [] };
    }
    $("props").classList.remove("hidden");
    renderProps();
  }

  function propsOpen() { return !$("props").classList.contains("hidden"); }

  function processPairs(pr) {
    return [
      ["Name", pr.process_name], ["PID", pr.pid], ["Parent PID", pr.parent_pid],
      ["Image Path", pr.image_path], ["Command Line", pr.command_line], ["User", pr.user],
      ["Integrity", pr.integrity], ["Session", pr.session], ["Architecture", pr.is_64_bit ? "64-bit" : "32-bit"],
      ["Virtualized", pr.virtualized ? "True" : "False"], ["Started", pr.start_time], ["Ended", pr.end_time],
      ["Company", pr.company], ["Version", pr.version], ["Description", pr.description],
    ];
  }

  function stackRows(p) {
    return p.stack.map((f) => [f.frame, f.module ? `${f.module}+${f.offset}` : f.address, f.address, f.path || ""]);
  }

  function renderProps() {
    const p = state.props;
    if (!p) return;
    $("props-title").textContent = `Event Properties \u2014 #${p.event_index}`;
    document.querySelectorAll(".ptab").forEach((b) => b.classList.toggle("active", b.dataset.ptab === state.ptab));
    const body = $("props-body");
    body.replaceChildren();
    if (p.error) body.append(el("p", { class: "error" }, p.error));
    if (state.ptab === "event") {
      body.append(el("h3", {}, "Event"), kvTable(p.fields, "event-fields"));
      body.append(el("h3", {}, "Detail"), p.detail.length ? kvTable(p.detail, "detail") : el("p", { class: "muted" }, "No detail"));
    } else if (state.ptab === "process") {
      const pr = p.process;
      if (!pr) { body.append(el("p", { class: "muted" }, "No process")); return; }
      body.append(el("h3", {}, "Process"), kvTable(processPairs(pr), "process"));
      body.append(el("h3", {}, `Modules (${pr.modules.length})`),
        gridTable(["Module", "Address", "Size", "Path", "Company", "Version"],
          pr.modules.map((m) => [m.path.split("\\").pop(), m.base_address, m.size, m.path, m.company, m.version]), "modules"));
    } else {
      const frames = stackRows(p);
      body.append(el("h3", {}, `Stack (${frames.length} frames)`),
        frames.length ? gridTable(["Frame", "Location", "Address", "Path"], frames, "stack") : el("p", { class: "muted" }, "No stack"));
    }
  }

  // Every field of the shown event as text: event, detail, process and stack.
  function propsText() {
    const p = state.props;
    if (!p) return "";
    const lines = [`Event #${p.event_index}`];
    if (p.error) lines.push(p.error);
    for (const [k, v] of p.fields) lines.push(`${k}:\t${v === null || v === undefined ? "" : v}`);
    if (p.detail.length) { lines.push("", "Detail"); for (const [k, v] of p.detail) lines.push(`${k}:\t${v}`); }
    if (p.process) { lines.push("", "Process"); for (const [k, v] of processPairs(p.process)) lines.push(`${k}:\t${v === null || v === undefined ? "" : v}`); }
    const frames = stackRows(p);
    if (frames.length) { lines.push("", "Stack"); for (const f of frames) lines.push(f.join("\t")); }
    return lines.join("\n") + "\n";
  }

  async function stepProps(delta) {
    if (state.total === 0) return;
    select(state.selected + delta);
    const data = await loadRow(state.selected);
    if (data && propsOpen()) openProps(data.event_index);
  }

  // ---- process tree ----------------------------------------------------------

  async function processes() {
    if (!state.processes) state.processes = (await api("/api/processes")).processes;
    return state.processes;
  }

  async function loadTree() {
    const box = $("tree");
    if (!box.firstChild || box.firstChild.classList.contains("error")) box.replaceChildren(el("p", { class: "muted" }, "Loading\u2026"));
    let list;
    try { list = await processes(); } catch (e) { if (!quiet(e)) box.replaceChildren(el("p", { class: "error" }, e.message)); return; }
    if (box.querySelector("ul.tree")) { searchTree(); return; }
    const byIndex = new Map(list.filter((p) => p.process_index !== null).map((p) => [p.process_index, p]));
    const children = new Map();
    const roots = [];
    for (const p of list) {
      const parent = byIndex.get(p.parent_process_index);
      if (!parent || parent === p) roots.push(p);
      else {
        if (!children.has(parent.key)) children.set(parent.key, []);
        children.get(parent.key).push(p);
      }
    }
    const seen = new Set();
    function node(p) {
      seen.add(p.key);
      const life = (p.start_time && p.start_time !== "0" ? p.start_time : "?") + " \u2192 " +
        (p.end_time && p.end_time !== "0" ? p.end_time : "running");
      const kids = (children.get(p.key) || []).filter((c) => !seen.has(c.key));
      const created = p.process_index === null;
      const toggle = el("button", { type: "button", class: "twisty" + (kids.length ? "" : " leaf"), "aria-label": "Collapse",
        onclick: (e) => { e.currentTarget.closest("li").classList.toggle("collapsed"); } }, kids.length ? "\u25be" : "");
      const label = el("div", { class: "proc" + (p.events ? "" : " no-events") + (created ? " created-only" : "") },
        toggle,
        el("a", { href: "#", class: "proc-name", "data-pid": String(p.pid), "data-key": p.key,
          title: created ? "Show the Process Create event that started it" : "Show the events of this process",
          onclick: (e) => { e.preventDefault(); filterProcess(p); } }, p.process_name || "?"),
        el("span", { class: "proc-pid" }, ` PID ${p.pid}`),
        el("span", { class: "proc-events" }, created ? "started during the capture, not in the process table"
          : `${fmt(p.events)} event${p.events === 1 ? "" : "s"}`),
        created ? null : el("button", { type: "button", class: "proc-graph", title: "Draw what this process did",
          onclick: () => showGraph(p.process_index) }, "Graph"),
        el("span", { class: "proc-life" }, life),
        el("span", { class: "proc-cmd" }, p.command_line));
      const li = el("li", { "data-key": p.key }, label);
      li.dataset.text = `${p.process_name} ${p.pid} ${p.command_line} ${p.image_path}`.toLowerCase();
      if (kids.length) li.append(el("ul", {}, ...kids.map(node)));
      return li;
    }
    const tree = el("ul", { class: "tree" }, ...roots.map(node));
    // Processes on a parent cycle are reachable from no root: list them at the top level.
    for (const p of list) if (!seen.has(p.key)) tree.append(node(p));
    box.replaceChildren(tree);
    const withEvents = list.filter((p) => p.events > 0).length;
    $("tree-status").textContent = `${fmt(list.length)} processes, ${fmt(withEvents)} with events`;
    searchTree();
  }

  function searchTree() {
    const text = $("tree-search").value.trim().toLowerCase();
    const items = [...document.querySelectorAll("#tree li")];
    for (const li of items) { li.classList.remove("search-hidden", "search-hit"); }
    if (!text) return;
    // A match shows with its ancestors; everything else is hidden.
    const keep = new Set();
    for (const li of items) {
      if (!li.dataset.text.includes(text)) continue;
      li.classList.add("search-hit");
      for (let x = li; x && x.tagName === "LI"; x = x.parentElement.closest("li")) { keep.add(x); x.classList.remove("collapsed"); }
    }
    for (const li of items) if (!keep.has(li)) li.classList.add("search-hidden");
  }

  function filterProcess(p) {
    const fields = ["pid", "process_name", "process_index", "event_index"];
    const rule = p.process_index === null
      ? { field: "event_index", relation: "is", value: String(p.created_by_event), action: "include" }
      : { field: "process_index", relation: "is", value: String(p.process_index), action: "include" };
    if (p.process_index === null) state.hide.delete("Process");
    renderClassToggles();
    showTab("events");
    addRules([rule], fields);
  }

  // ---- summaries -------------------------------------------------------------

  async function loadSummary() {
    const by = $("summary-by").value;
    const gen = state.gen;
    $("summary-status").textContent = "Counting\u2026";
    const table = $("summary-table");
    let data;
    try { data = await api("/api/summary", { by, top: 1000, ...viewParams() }); } catch (e) {
      if (!quiet(e)) $("summary-status").textContent = e.message;
      return;
    }
    if (gen !== state.gen || by !== $("summary-by").value) return;
    $("summary-status").textContent = `${fmt(data.total)} events, ${fmt(data.distinct)} rows` +
      (data.distinct > data.rows.length ? ` (top ${fmt(data.rows.length)} shown)` : "") + "; click a row to show its events";
    table.querySelector("thead").replaceChildren(el("tr", {}, ...data.columns.map((c) => el("th", { class: c.numeric ? "num" : null }, c.title))));
    table.querySelector("tbody").replaceChildren(...data.rows.map((r) => el("tr", {
      class: "summary-row", title: "Show these events",
      onclick: () => { showTab("events"); addRules(r.rules.map((x) => ({ ...x })), r.rules.map((x) => x.field)); },
    }, ...r.cells.map((v, i) => el("td", { class: data.columns[i].numeric ? "num" : null },
      typeof v === "number" ? fmt(v) : (v === null || v === undefined ? "" : String(v)))))));
  }

  // ---- behaviour graph -----------------------------------------------------------

  async function loadGraphChoices(selectIndex) {
    const choice = $("graph-process");
    let list;
    try { list = await processes(); } catch (e) { if (!quiet(e)) $("graph-status").textContent = e.message; return; }
    if (!choice.options.length) {
      const shown = list.filter((p) => p.process_index !== null).sort((a, b) => b.events - a.events);
      choice.replaceChildren(...shown.map((p) => el("option", { value: String(p.process_index) },
        `${p.process_name} (PID ${p.pid}, ${fmt(p.events)} events)`)));
    }
    if (selectIndex !== undefined) choice.value = String(selectIndex);
  }

  async function showGraph(processIndex) {
    await showTab("graph", processIndex);
    drawGraph();
  }

  // Only the drawing of the SVG is kept: its elements and their geometry and paint.
  const SVG_ELEMENTS = new Set(["svg", "g", "title", "text", "path", "polygon", "polyline", "ellipse", "circle", "rect", "line"]);
  const SVG_ATTRIBUTES = new Set(["width", "height", "viewBox", "transform", "x", "y", "cx", "cy", "rx", "ry", "r",
    "points", "d", "fill", "stroke", "stroke-width", "stroke-dasharray", "font-family", "font-size", "font-weight",
    "font-style", "text-anchor", "id", "class", "x1", "x2", "y1", "y2", "opacity", "fill-opacity"]);

  function cleanSvg(node) {
    const ns = "http://www.w3.org/2000/svg";
    if (node.nodeType === Node.TEXT_NODE) return document.createTextNode(node.nodeValue);
    if (node.nodeType !== Node.ELEMENT_NODE || node.namespaceURI !== ns || !SVG_ELEMENTS.has(node.localName)) return null;
    const out = document.createElementNS(ns, node.localName);
    for (const a of node.attributes) {
      if (SVG_ATTRIBUTES.has(a.name) && !/url\s*\(|javascript:/i.test(a.value)) out.setAttribute(a.name, a.value);
    }
    for (const child of node.childNodes) { const c = cleanSvg(child); if (c) out.append(c); }
    return out;
  }

  async function drawGraph() {
    const index = $("graph-process").value;
    if (index === "") return;
    const box = $("graph");
    $("graph-status").textContent = "Drawing\u2026";
    let data;
    try {
      data = await api("/api/graph", { process: index, children: $("graph-children").checked ? "1" : "0" });
    } catch (e) {
      if (!quiet(e)) { $("graph-status").textContent = e.message; box.replaceChildren(); }
      return;
    }
    const doc = new DOMParser().parseFromString(data.svg, "image/svg+xml");
    const svg = doc.documentElement && doc.documentElement.localName === "svg" ? cleanSvg(doc.documentElement) : null;
    if (!svg) { $("graph-status").textContent = "The graph could not be shown"; return; }
    svg.querySelectorAll("g.gnode").forEach((g) => {
      const n = data.nodes[g.id];
      if (!n) return;
      g.setAttribute("tabindex", "0");
      g.addEventListener("click", () => { showTab("events"); addRules(n.rules.map((x) => ({ ...x })), [...new Set(n.rules.map((x) => x.field))]); });
    });
    box.replaceChildren(svg);
    const count = Object.keys(data.nodes).length;
    $("graph-status").textContent = `${fmt(data.processes)} process${data.processes === 1 ? "" : "es"}, ${fmt(count)} nodes; click a node to show its events`;
  }

  // ---- export ------------------------------------------------------------------

  function renderExportMenu() {
    const link = (format, label) => el("a", { href: "#", class: "menu-item", "data-format": format,
      onclick: (e) => {
        e.preventDefault();
        const q = new URLSearchParams({ format, token: TOKEN, ...filterParam(state.applied), hide: [...state.hide].join(",") });
        const a = el("a", { href: "api/export?" + q, download: "" });
        document.body.append(a);
        a.click();
        a.remove();
        $("export-menu").open = false;
      } }, label);
    $("export-list").replaceChildren(link("csv", "CSV (the capture tool's layout)"), link("parquet", "Parquet"));
  }

  // ---- timeline --------------------------------------------------------------

  async function loadTimeline() {
    const canvas = $("timeline");
    const width = canvas.parentElement.clientWidth;
    canvas.width = Math.max(100, width);
    const gen = state.gen;
    try {
      const data = await api("/api/timeline", { buckets: Math.max(10, Math.min(400, Math.floor(width / 5))), ...viewParams() },
        state.abort.signal);
      if (gen !== state.gen) return;
      state.timeline = data;
      drawTimeline();
    } catch (e) {
      if (quiet(e)) return;
      state.timeline = null;
      $("timeline-label").textContent = e.message;
    }
  }

  function drawTimeline(sel) {
    const t = state.timeline;
    const canvas = $("timeline");
    const ctx = canvas.getContext("2d");
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (!t || !t.buckets) { $("timeline-label").textContent = t && t.outside ? `${fmt(t.outside)} events without a usable time` : ""; return; }
    const totals = new Array(t.buckets).fill(0);
    t.counts.forEach((row) => row.forEach((n, b) => { totals[b] += n; }));
    const max = Math.max(1, ...totals);
    const bw = canvas.width / t.buckets;
    for (let b = 0; b < t.buckets; b++) {
      let y = canvas.height;
      t.counts.forEach((row, k) => {
        const h = (row[b] / max) * (canvas.height - 4);
        ctx.fillStyle = CLASS_COLOURS[t.classes[k]] || "#888";
        ctx.fillRect(b * bw, y - h, Math.max(1, bw - 1), h);
        y -= h;
      });
    }
    if (sel) {
      ctx.fillStyle = "rgba(40, 90, 200, 0.25)";
      ctx.fillRect(Math.min(sel[0], sel[1]), 0, Math.abs(sel[1] - sel[0]), canvas.height);
    }
    const outside = t.outside ? `; ${fmt(t.outside)} events with times far from the others not drawn` : "";
    $("timeline-label").textContent = `${t.edges[0]} \u2014 ${t.edges[t.edges.length - 1]} (drag to filter a time window${outside})`;
  }

  function setupTimelineDrag() {
    const canvas = $("timeline");
    let start = null;
    const x = (e) => { const r = canvas.getBoundingClientRect(); return Math.max(0, Math.min(canvas.width, (e.clientX - r.left) * (canvas.width / r.width))); };
    canvas.addEventListener("mousedown", (e) => { start = x(e); });
    canvas.addEventListener("mousemove", (e) => { if (start !== null) drawTimeline([start, x(e)]); });
    window.addEventListener("mouseup", (e) => {
      if (start === null) return;
      const end = x(e);
      const t = state.timeline;
      const a = Math.min(start, end), b = Math.max(start, end);
      start = null;
      if (!t || !t.buckets || b - a < 3) { drawTimeline(); return; }
      const bw = canvas.width / t.buckets;
      const b0 = Math.max(0, Math.floor(a / bw));
      const b1 = Math.min(t.buckets, Math.ceil(b / bw));
      addRules([
        { field: "timestamp", relation: ">=", value: t.edges[b0], action: "include" },
        { field: "timestamp", relation: "less than", value: t.edges[b1], action: "include" },
      ], ["timestamp"]);
    });
  }

  // ---- tabs and start --------------------------------------------------------

  function showTab(tab, graphProcess) {
    state.tab = tab;
    document.querySelectorAll(".tab").forEach((b) => b.classList.toggle("active", b.dataset.tab === tab));
    for (const name of ["events", "tree", "summary", "graph"]) $("view-" + name).classList.toggle("hidden", name !== tab);
    if (tab === "tree") loadTree();
    if (tab === "summary") loadSummary();
    if (tab === "events") { renderHead(); render(); $("scroller").focus(); }
    return tab === "graph" ? loadGraphChoices(graphProcess) : Promise.resolve();
  }

  function onGlobalKey(e) {
    const typing = e.target.closest("input, select, textarea");
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") { e.preventDefault(); showTab("events"); openFind(); return; }
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "b") { e.preventDefault(); toggleBookmark(); return; }
    if (e.key === "F3") { e.preventDefault(); find(!e.shiftKey); return; }
    if (e.key === "F2") { e.preventDefault(); jumpBookmark(!e.shiftKey); return; }
    if (e.key === "Escape") { closeCellMenu(); $("props").classList.add("hidden"); return; }
    if (propsOpen() && !typing && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      e.stopPropagation();
      stepProps(e.key === "ArrowDown" ? 1 : -1);
    }
  }

  async function start() {
    try { state.info = await api("/api/info"); } catch (e) {
      document.body.replaceChildren(el("p", { class: "error" }, "Cannot reach the viewer: " + e.message));
      return;
    }
    document.title = `${state.info.name} \u2014 tavik`;
    $("logname").textContent = state.info.name;
    loadLayout();
    const fromHash = readHash();
    state.rules = fromHash.rules.map((r) => ({ ...r }));
    state.applied = fromHash.rules.map((r) => ({ ...r }));
    state.hide = fromHash.hide;
    state.sort = fromHash.sort;
    renderRules();
    renderColumnMenu();
    renderClassToggles();
    renderHighlights();
    renderExportMenu();
    setupHead();

    document.querySelectorAll(".tab").forEach((b) => b.addEventListener("click", () => showTab(b.dataset.tab)));
    document.querySelectorAll(".ptab").forEach((b) => b.addEventListener("click", () => { state.ptab = b.dataset.ptab; renderProps(); }));
    $("props-close").addEventListener("click", () => { $("props").classList.add("hidden"); $("scroller").focus(); });
    $("props-copy").addEventListener("click", () => copyText(propsText()));
    $("add-rule").addEventListener("click", () => {
      state.rules.push({ field: "process_name", relation: "is", value: "", action: "include" });
      renderRules();
      const inputs = document.querySelectorAll(".rule-value");
      inputs[inputs.length - 1].focus();
    });
    $("apply").addEventListener("click", applyFilter);
    $("reset").addEventListener("click", () => {
      state.rules = [];
      state.hide = new Set(["Profiling"]);
      renderRules();
      renderClassToggles();
      applyFilter();
    });
    $("summary-by").addEventListener("change", loadSummary);
    $("find-open").addEventListener("click", openFind);
    $("find-next").addEventListener("click", () => find(true));
    $("find-prev").addEventListener("click", () => find(false));
    $("find-close").addEventListener("click", () => { $("findbar").classList.add("hidden"); $("scroller").focus(); });
    $("find-text").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); find(!e.shiftKey); } });
    $("bookmark-toggle").addEventListener("click", toggleBookmark);
    $("bookmark-next").addEventListener("click", () => jumpBookmark(true));
    $("bookmark-prev").addEventListener("click", () => jumpBookmark(false));
    $("tree-search").addEventListener("input", searchTree);
    $("tree-expand").addEventListener("click", () => document.querySelectorAll("#tree li").forEach((li) => li.classList.remove("collapsed")));
    $("tree-collapse").addEventListener("click", () => document.querySelectorAll("#tree li").forEach((li) => { if (li.querySelector("ul")) li.classList.add("collapsed"); }));
    $("graph-draw").addEventListener("click", drawGraph);
    const sc = $("scroller");
    sc.addEventListener("scroll", () => { $("table-head").scrollLeft = sc.scrollLeft; render(); });
    sc.addEventListener("keydown", (e) => { if (!propsOpen()) onKey(e); });
    sc.addEventListener("click", (e) => {
      const row = e.target.closest(".row");
      if (!row || !row.dataset.pos) return;
      state.selected = Number(row.dataset.pos);
      render();
      sc.focus();
      // A double click opens the properties (the rows are redrawn in between, so no dblclick event).
      if (e.detail >= 2 && row.dataset.event) openProps(Number(row.dataset.event));
    });
    sc.addEventListener("contextmenu", openCellMenu);
    document.addEventListener("click", (e) => { if (!e.target.closest("#cellmenu")) closeCellMenu(); });
    document.addEventListener("keydown", onGlobalKey, true);
    window.addEventListener("resize", () => { renderHead(); render(); drawTimeline(); });
    setupTimelineDrag();
    await reload();
    sc.focus();
    document.body.dataset.ready = "1";
  }

  start();
})();
