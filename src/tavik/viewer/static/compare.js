// tavik viewer: the Compare tab, shown when the viewer was started with --compare.
// It lists the groups of 'tavik diff' (keys only in A, only in B, with another
// result or count) and, for a clicked group, its events in each log. Every text
// from a log is put in the page as a text node, never parsed as markup.
"use strict";

(() => {
  const TOKEN = new URLSearchParams(location.search).get("token") || "";
  const EVENTS = 200;  // events of a group asked for per log
  const CHANGES = { only_a: "Only in A", only_b: "Only in B", result: "Other result", count: "Other count" };
  const state = { info: null, data: null, loading: null, selected: -1, gen: 0 };

  const $ = (id) => document.getElementById(id);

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
    if (!res.ok) throw new Error((body && body.error) || res.statusText);
    return body;
  }

  const text = (v) => (v === undefined || v === null ? "" : String(v));
  const number = (n) => (typeof n === "number" ? n.toLocaleString("en-US") : text(n));

  function grid(headers, rows, cls) {
    const head = el("tr", {}, ...headers.map(([title, num]) => el("th", { class: num ? "num" : null }, title)));
    return el("table", { class: "grid " + (cls || "") }, el("thead", {}, head), el("tbody", {}, ...rows));
  }

  function cells(values, numeric) {
    return values.map((v, i) => el("td", { class: numeric.includes(i) ? "num" : null }, text(v)));
  }

  // ---- the tab ----------------------------------------------------------------

  function show() {
    document.body.classList.add("comparing");
    document.querySelectorAll(".tab").forEach((b) => b.classList.toggle("active", b.dataset.tab === "compare"));
    document.querySelectorAll("main > .view").forEach((v) => v.classList.toggle("hidden", v.id !== "view-compare"));
    if (!state.data && !state.loading) load();
  }

  function hide() {
    document.body.classList.remove("comparing");
    $("view-compare").classList.add("hidden");
  }

  function setStatus(message) { $("compare-status").textContent = message || ""; }

  async function load() {
    setStatus("Comparing\u2026");
    state.loading = api("/api/compare");
    try {
      state.data = await state.loading;
    } catch (e) {
      setStatus(e.message);
      return;
    } finally {
      state.loading = null;
    }
    renderGroups();
  }

  function filteredRows() {
    const change = $("compare-change").value;
    return state.data.rows.filter((r) => change === "all" || r.change === change);
  }

  function renderGroups() {
    const d = state.data;
    const total = d.rows.length;
    setStatus(total || d.processes.length
      ? `${number(total)} keys differ (A: ${number(d.keys[0])} keys, B: ${number(d.keys[1])} keys)`
      : "No differences: A and B did the same things.");
    const box = $("compare-groups");
    box.replaceChildren();
    if (d.processes.length) {
      box.append(el("h3", {}, "Processes whose parent chains differ"), grid(
        [["Change"], ["Process (parent chain)"], ["A", true], ["B", true], ["First A", true], ["First B", true]],
        d.processes.map((p) => el("tr", { class: "compare-process" },
          ...cells([CHANGES[p.change], p.path, p.count_a, p.count_b, p.first_a, p.first_b], [2, 3, 4, 5]))),
        "compare-processes"));
    }
    const rows = filteredRows();
    box.append(el("h3", {}, `Keys (${number(rows.length)})`), grid(
      [["Change"], ["Process"], ["Operation"], ["Path"], ["Detail"], ["Result A"], ["Result B"], ["A", true], ["B", true]],
      rows.map((r) => el("tr", {
        class: "compare-row" + (r.id === state.selected ? " selected" : ""), "data-row": String(r.id),
        title: "Show the events of this key in each log", onclick: () => selectRow(r.id),
      }, ...cells([CHANGES[r.change], r.process, r.operation, r.path, r.detail, r.result_a, r.result_b,
        number(r.count_a), number(r.count_b)], [7, 8]))),
      "compare-keys"));
  }

  // ---- the events of one group ------------------------------------------------

  async function selectRow(id) {
    state.selected = id;
    state.gen += 1;
    const gen = state.gen;
    document.querySelectorAll(".compare-row").forEach((r) => r.classList.toggle("selected", Number(r.dataset.row) === id));
    const row = state.data.rows.find((r) => r.id === id);
    const panes = $("compare-events");
    panes.replaceChildren(
      el("div", { class: "compare-side", "data-side": "a" }, el("h3", {}, `A: ${state.info.a}`), el("p", { class: "muted" }, "Loading\u2026")),
      el("div", { class: "compare-side", "data-side": "b" }, el("h3", {}, `B: ${state.info.b}`), el("p", { class: "muted" }, "Loading\u2026")));
    $("compare-key").textContent = `${row.process} \u2014 ${row.operation} \u2014 ${row.path}` + (row.detail ? ` (${row.detail})` : "");
    await Promise.all(["a", "b"].map(async (side) => {
      let data;
      try {
        data = await api("/api/compare/events", { row: id, side, limit: EVENTS });
      } catch (e) {
        data = { error: e.message };
      }
      if (gen !== state.gen) return;
      renderSide(side, data);
    }));
  }

  function renderSide(side, data) {
    const pane = document.querySelector(`.compare-side[data-side="${side}"]`);
    const name = side === "a" ? state.info.a : state.info.b;
    const title = el("h3", {}, `${side.toUpperCase()}: ${name}`);
    if (data.error) { pane.replaceChildren(title, el("p", { class: "error" }, data.error)); return; }
    const shown = data.events.length < data.total ? ` (first ${number(data.events.length)} of ${number(data.total)})` : "";
    title.append(` \u2014 ${number(data.total)} event${data.total === 1 ? "" : "s"}${shown}`);
    if (!data.total) { pane.replaceChildren(title, el("p", { class: "muted" }, "None in this log.")); return; }
    pane.replaceChildren(title, grid(
      [["Sequence", true], ["Time of Day"], ["PID", true], ["Path"], ["Result"], ["Detail"]],
      data.events.map((e) => el("tr", { class: "compare-event", "data-event": String(e.event_index) },
        ...(e.error ? cells([e.event_index, "", "", "", "", e.error], [0])
          : cells([e.event_index, e.time_of_day, e.pid, e.path, e.result, e.detail], [0, 2])))),
      "compare-event-table"));
  }

  // ---- start -----------------------------------------------------------------

  async function start() {
    try { state.info = await api("/api/compare/info"); } catch (e) { state.info = { available: false }; }
    if (!state.info.available) { document.body.dataset.compare = "0"; return; }
    const tab = el("button", { type: "button", "data-tab": "compare", class: "tab", onclick: show }, "Compare");
    $("tabs").append(tab);
    // The other tabs show their own views; leaving this one hides it.
    $("tabs").addEventListener("click", (e) => {
      const b = e.target.closest(".tab");
      if (b && b.dataset.tab !== "compare") hide();
    });
    const change = el("select", { id: "compare-change", "aria-label": "Change", onchange: () => state.data && renderGroups() },
      el("option", { value: "all" }, "All changes"),
      ...Object.entries(CHANGES).map(([v, t]) => el("option", { value: v }, t)));
    const view = el("section", { id: "view-compare", class: "view hidden" },
      el("div", { class: "compare-bar" },
        el("span", { class: "compare-names" },
          `A: ${state.info.a} (${number(state.info.events[0])} events) \u2014 B: ${state.info.b} (${number(state.info.events[1])} events)`),
        change, el("span", { id: "compare-status" })),
      el("div", { class: "compare-split" },
        el("div", { id: "compare-groups" }),
        el("div", { class: "compare-detail" }, el("div", { id: "compare-key", class: "compare-key" }),
          el("div", { id: "compare-events" }, el("p", { class: "muted" }, "Click a key to see its events in each log.")))));
    document.querySelector("main").append(view);
    document.body.dataset.compare = "1";
  }

  start();
})();
