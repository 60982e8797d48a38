// tavik viewer page: a virtual event table over the server's JSON API.
// Every text that comes from the log is put in the page as a text node
// (textContent / append of strings), never parsed as markup.
"use strict";

(() => {
  const TOKEN = new URLSearchParams(location.search).get("token") || "";
  const ROW_H = 22;           // pixel height of one table row (matches style.css)
  const PAGE = 100;           // rows per request
  const MAX_SPACER = 8000000; // browsers cap element heights; larger tables scroll by ratio
  const MAX_PAGES = 60;       // pages of rows kept in memory
  const CLASS_COLOURS = {
    "Process": "#6b8fd6", "Registry": "#d6a24b", "File System": "#5fae6e",
    "Profiling": "#9a9a9a", "Network": "#a371c9",
  };
  const WIDTHS = {
    time_of_day: 150, process_name: 140, pid: 60, operation: 150, path: 360, result: 130,
    detail: 420, event_index: 80, timestamp: 210, tid: 60, duration: 90, event_class: 100,
    category: 110, user: 200, command_line: 360, image_path: 300, integrity: 90, session: 70,
    parent_pid: 80, is_64_bit: 90, authentication_id: 150, virtualized: 90, company: 160,
    description: 200, version: 120,
  };

  const state = {
    info: null,
    columns: [],      // ids of the shown columns
    rules: [],        // rules being edited in the filter bar
    applied: [],      // rules of the table now shown
    total: 0,
    pages: new Map(), // page number -> rows
    pending: new Set(),
    gen: 0,           // bumped on every filter or column change; stale answers are dropped
    selected: -1,     // selected row position
    tab: "events",
    ptab: "event",
    props: null,
    timeline: null,
  };

  const $ = (id) => document.getElementById(id);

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

  async function api(path, params) {
    const q = new URLSearchParams(params || {});
    const res = await fetch(path + (q.toString() ? "?" + q : ""), { headers: { "X-Tavik-Token": TOKEN } });
    let body = null;
    try { body = await res.json(); } catch (e) { body = { error: res.status + " " + res.statusText }; }
    if (!res.ok) {
      const err = new Error((body && body.error) || res.statusText);
      err.rule = body ? body.rule : null;
      err.status = res.status;
      throw err;
    }
    return body;
  }

  function filterParam(rules) {
    return rules.length ? { filter: JSON.stringify(rules) } : {};
  }

  // ---- address: the filter and the columns live in the fragment -----------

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
    const cols = (h.get("columns") || "").split(",").filter((c) => state.info.columns.some((x) => x.id === c));
    return { rules, columns: cols };
  }

  function writeHash() {
    const h = new URLSearchParams();
    if (state.applied.length) h.set("filter", JSON.stringify(state.applied));
    const defaults = state.info.columns.filter((c) => c.default).map((c) => c.id).join(",");
    if (state.columns.join(",") !== defaults) h.set("columns", state.columns.join(","));
    const text = h.toString();
    history.replaceState(null, "", location.pathname + location.search + (text ? "#" + text : ""));
  }

  // ---- filter bar -----------------------------------------------------------

  function ruleFields() {
    // Every column can be filtered; the time of day is a time like the date.
    return state.info.columns.filter((c) => c.id !== "time_of_day").map((c) => [c.id, c.title]);
  }

  function renderRules() {
    const box = $("rules");
    box.replaceChildren();
    state.rules.forEach((rule, i) => {
      const field = el("select", { class: "rule-field", "aria-label": "Column",
        onchange: (e) => { rule.field = e.target.value; } });
      for (const [id, title] of ruleFields()) field.append(el("option", { value: id }, title));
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
    document.querySelectorAll(".rule-error").forEach((e) => { e.textContent = ""; });
    $("filter-error").textContent = general || "";
    for (const { rule, error } of errors) {
      const row = document.querySelector(`.rule[data-rule="${Number(rule)}"] .rule-error`);
      if (row) row.textContent = error; else $("filter-error").textContent = error;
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

  // ---- columns ---------------------------------------------------------------

  function renderColumnMenu() {
    const list = $("column-list");
    list.replaceChildren();
    for (const c of state.info.columns) {
      const box = el("input", { type: "checkbox", "data-column": c.id, onchange: (e) => {
        const on = e.target.checked;
        const order = state.info.columns.map((x) => x.id);
        const set = new Set(state.columns);
        if (on) set.add(c.id); else set.delete(c.id);
        state.columns = order.filter((id) => set.has(id));
        writeHash();
        reload();
      } });
      box.checked = state.columns.includes(c.id);
      list.append(el("label", {}, box, " " + c.title));
    }
  }

  function gridTemplate() {
    return state.columns.map((c) => (WIDTHS[c] || 120) + "px").join(" ");
  }

  function tableWidth() {
    return state.columns.reduce((sum, c) => sum + (WIDTHS[c] || 120), 0);
  }

  function renderHead() {
    const head = $("table-head");
    head.replaceChildren();
    const row = el("div", { class: "row head" });
    row.style.gridTemplateColumns = gridTemplate();
    row.style.width = tableWidth() + "px";
    const titles = Object.fromEntries(state.info.columns.map((c) => [c.id, c.title]));
    for (const c of state.columns) row.append(el("div", { class: "cell" }, titles[c] || c));
    head.append(row);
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
        offset: pageNo * PAGE, limit: PAGE, columns: state.columns.join(","), ...filterParam(state.applied),
      });
      if (gen !== state.gen) return;
      state.total = data.total;
      cacheRows(pageNo, data.rows);
      render();
    } catch (e) {
      if (gen !== state.gen) return;
      setStatus(e.message);
    } finally {
      if (gen === state.gen) state.pending.delete(pageNo);
    }
  }

  function rowAt(pos) {
    const rows = state.pages.get(Math.floor(pos / PAGE));
    return rows ? rows[pos % PAGE] : undefined;
  }

  function render() {
    const sc = $("scroller");
    $("spacer").style.height = spacerHeight() + "px";
    $("spacer").style.width = tableWidth() + "px";
    const first = firstFromScroll();
    const count = visibleRows() + 1;
    const box = $("rows");
    box.style.top = (scaled() ? sc.scrollTop : first * ROW_H) + "px";
    const grid = gridTemplate();
    const out = [];
    for (let pos = first; pos < Math.min(state.total, first + count); pos++) {
      const data = rowAt(pos);
      const cls = data ? "c-" + String(data.event_class || "").toLowerCase().replace(/[^a-z]+/g, "-") : "loading";
      const row = el("div", { class: "row " + cls + (pos === state.selected ? " selected" : ""),
        "data-pos": String(pos), "data-event": data ? String(data.event_index) : null });
      row.style.gridTemplateColumns = grid;
      for (const c of state.columns) {
        const v = data ? (data.error && c === "detail" ? data.error : data[c]) : (c === state.columns[0] ? "\u2026" : "");
        row.append(el("div", { class: "cell" }, v === undefined || v === null ? "" : String(v)));
      }
      out.push(row);
      if (!data) fetchPage(Math.floor(pos / PAGE));
    }
    box.replaceChildren(...out);
    setStatus();
  }

  function setStatus(message) {
    const all = state.info ? state.info.event_count : 0;
    const text = message || (state.applied.length
      ? `Showing ${state.total.toLocaleString("en-US")} of ${all.toLocaleString("en-US")} events`
      : `${all.toLocaleString("en-US")} events`);
    $("status").textContent = text;
  }

  async function reload() {
    state.gen += 1;
    state.pages.clear();
    state.pending.clear();
    state.selected = -1;
    renderHead();
    const gen = state.gen;
    try {
      const data = await api("/api/rows", {
        offset: 0, limit: PAGE, columns: state.columns.join(","), ...filterParam(state.applied),
      });
      if (gen !== state.gen) return;
      state.total = data.total;
      cacheRows(0, data.rows);
      $("scroller").scrollTop = 0;
      render();
    } catch (e) {
      if (gen !== state.gen) return;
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

  function openSelected() {
    const data = state.selected >= 0 ? rowAt(state.selected) : undefined;
    if (data) openProps(data.event_index);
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
      body.append(el("h3", {}, "Process"), kvTable([
        ["Name", pr.process_name], ["PID", pr.pid], ["Parent PID", pr.parent_pid],
        ["Image Path", pr.image_path], ["Command Line", pr.command_line], ["User", pr.user],
        ["Integrity", pr.integrity], ["Session", pr.session], ["Architecture", pr.is_64_bit ? "64-bit" : "32-bit"],
        ["Virtualized", pr.virtualized ? "True" : "False"], ["Started", pr.start_time], ["Ended", pr.end_time],
        ["Company", pr.company], ["Version", pr.version], ["Description", pr.description],
      ], "process"));
      body.append(el("h3", {}, `Modules (${pr.modules.length})`),
        gridTable(["Module", "Address", "Size", "Path", "Company", "Version"],
          pr.modules.map((m) => [m.path.split("\\").pop(), m.base_address, m.size, m.path, m.company, m.version]), "modules"));
    } else {
      const frames = p.stack.map((f) => [f.frame, f.module ? `${f.module}+${f.offset}` : f.address, f.address, f.path || ""]);
      body.append(el("h3", {}, `Stack (${frames.length} frames)`),
        frames.length ? gridTable(["Frame", "Location", "Address", "Path"], frames, "stack") : el("p", { class: "muted" }, "No stack"));
    }
  }

  // ---- process tree ----------------------------------------------------------

  async function loadTree() {
    const box = $("tree");
    box.replaceChildren(el("p", { class: "muted" }, "Loading\u2026"));
    let data;
    try { data = await api("/api/processes"); } catch (e) { box.replaceChildren(el("p", { class: "error" }, e.message)); return; }
    const byIndex = new Map(data.processes.map((p) => [p.process_index, p]));
    const children = new Map();
    const roots = [];
    for (const p of data.processes) {
      const parent = byIndex.get(p.parent_process_index);
      if (!parent || parent === p) roots.push(p);
      else {
        if (!children.has(parent.process_index)) children.set(parent.process_index, []);
        children.get(parent.process_index).push(p);
      }
    }
    const seen = new Set();
    function node(p) {
      seen.add(p.process_index);
      const life = (p.start_time && p.start_time !== "0" ? p.start_time : "?") + " \u2192 " +
        (p.end_time && p.end_time !== "0" ? p.end_time : "running");
      const kids = (children.get(p.process_index) || []).filter((c) => !seen.has(c.process_index));
      const label = el("div", { class: "proc" },
        el("a", { href: "#", class: "proc-name", "data-pid": String(p.pid), title: "Show the events of this process",
          onclick: (e) => { e.preventDefault(); filterProcess(p); } }, p.process_name),
        el("span", { class: "proc-pid" }, ` PID ${p.pid}`),
        el("span", { class: "proc-life" }, life),
        el("span", { class: "proc-cmd" }, p.command_line));
      const li = el("li", {}, label);
      if (kids.length) li.append(el("ul", {}, ...kids.map(node)));
      return li;
    }
    const tree = el("ul", { class: "tree" }, ...roots.map(node));
    // Processes on a parent cycle are reachable from no root: list them at the top level.
    for (const p of data.processes) if (!seen.has(p.process_index)) tree.append(node(p));
    box.replaceChildren(tree);
  }

  function filterProcess(p) {
    state.rules = state.rules.filter((r) => r.field !== "pid" && r.field !== "process_name");
    state.rules.push({ field: "pid", relation: "is", value: String(p.pid), action: "include" });
    renderRules();
    showTab("events");
    applyFilter();
  }

  // ---- summaries -------------------------------------------------------------

  async function loadSummary() {
    const by = $("summary-by").value;
    const gen = state.gen;
    $("summary-status").textContent = "Counting\u2026";
    const tbody = $("summary-table").querySelector("tbody");
    let data;
    try { data = await api("/api/summary", { by, top: 1000, ...filterParam(state.applied) }); } catch (e) {
      $("summary-status").textContent = e.message;
      return;
    }
    if (gen !== state.gen || by !== $("summary-by").value) return;
    $("summary-status").textContent = `${data.total.toLocaleString("en-US")} events, ${data.distinct.toLocaleString("en-US")} distinct values` +
      (data.distinct > data.rows.length ? ` (top ${data.rows.length} shown)` : "");
    const table = $("summary-table");
    table.querySelector("thead").replaceChildren(el("tr", {}, ...data.columns.map((c) => el("th", { class: c.numeric ? "num" : null }, c.title))));
    tbody.replaceChildren(...data.rows.map((r) => el("tr", {
      class: "summary-row", title: "Show these events",
      onclick: () => { showTab("events"); addRules(r.rules.map((x) => ({ ...x })), r.rules.map((x) => x.field)); },
    }, ...r.cells.map((v, i) => el("td", { class: data.columns[i].numeric ? "num" : null },
      typeof v === "number" ? v.toLocaleString("en-US") : (v === null || v === undefined ? "" : String(v)))))));
  }

  // ---- timeline --------------------------------------------------------------

  async function loadTimeline() {
    const canvas = $("timeline");
    const width = canvas.parentElement.clientWidth;
    canvas.width = Math.max(100, width);
    const gen = state.gen;
    try {
      const data = await api("/api/timeline", { buckets: Math.max(10, Math.min(400, Math.floor(width / 5))), ...filterParam(state.applied) });
      if (gen !== state.gen) return;
      state.timeline = data;
      drawTimeline();
    } catch (e) {
      state.timeline = null;
      $("timeline-label").textContent = e.message;
    }
  }

  function drawTimeline(sel) {
    const t = state.timeline;
    const canvas = $("timeline");
    const ctx = canvas.getContext("2d");
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (!t || !t.buckets) { $("timeline-label").textContent = ""; return; }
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
    $("timeline-label").textContent = `${t.edges[0]} \u2014 ${t.edges[t.edges.length - 1]} (drag to filter a time window)`;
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

  function showTab(tab) {
    state.tab = tab;
    document.querySelectorAll(".tab").forEach((b) => b.classList.toggle("active", b.dataset.tab === tab));
    for (const name of ["events", "tree", "summary"]) $("view-" + name).classList.toggle("hidden", name !== tab);
    if (tab === "tree") loadTree();
    if (tab === "summary") loadSummary();
    if (tab === "events") { render(); $("scroller").focus(); }
  }

  async function start() {
    try { state.info = await api("/api/info"); } catch (e) {
      document.body.replaceChildren(el("p", { class: "error" }, "Cannot reach the viewer: " + e.message));
      return;
    }
    document.title = `${state.info.name} \u2014 tavik`;
    $("logname").textContent = state.info.name;
    const fromHash = readHash();
    state.columns = fromHash.columns.length ? fromHash.columns : state.info.columns.filter((c) => c.default).map((c) => c.id);
    state.rules = fromHash.rules.map((r) => ({ ...r }));
    state.applied = fromHash.rules.map((r) => ({ ...r }));
    renderRules();
    renderColumnMenu();

    document.querySelectorAll(".tab").forEach((b) => b.addEventListener("click", () => showTab(b.dataset.tab)));
    document.querySelectorAll(".ptab").forEach((b) => b.addEventListener("click", () => { state.ptab = b.dataset.ptab; renderProps(); }));
    $("props-close").addEventListener("click", () => { $("props").classList.add("hidden"); $("scroller").focus(); });
    $("add-rule").addEventListener("click", () => {
      state.rules.push({ field: "process_name", relation: "is", value: "", action: "include" });
      renderRules();
      const inputs = document.querySelectorAll(".rule-value");
      inputs[inputs.length - 1].focus();
    });
    $("apply").addEventListener("click", applyFilter);
    $("reset").addEventListener("click", () => { state.rules = []; renderRules(); applyFilter(); });
    $("summary-by").addEventListener("change", loadSummary);
    const sc = $("scroller");
    sc.addEventListener("scroll", () => { $("table-head").scrollLeft = sc.scrollLeft; render(); });
    sc.addEventListener("keydown", onKey);
    sc.addEventListener("click", (e) => {
      const row = e.target.closest(".row");
      if (!row || !row.dataset.pos) return;
      state.selected = Number(row.dataset.pos);
      render();
      sc.focus();
      // A double click opens the properties (the rows are redrawn in between, so no dblclick event).
      if (e.detail >= 2 && row.dataset.event) openProps(Number(row.dataset.event));
    });
    document.addEventListener("keydown", (e) => { if (e.key === "Escape") $("props").classList.add("hidden"); });
    window.addEventListener("resize", () => { render(); drawTimeline(); });
    setupTimelineDrag();
    await reload();
    sc.focus();
    document.body.dataset.ready = "1";
  }

  start();
})();
