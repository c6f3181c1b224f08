"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const INDENT = 12;
  const MAX_MATCHES = 400;
  const panes = new Map();   // record id (decimal string) -> pane record
  let leaves = [];
  let searchTimer = null;
  let toastTimer = null;
  const empty = $("empty");

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // Plotly renders titles through its own pseudo-HTML; these entities keep a name literal.
  function plotText(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  function sig3(v) {
    if (v === null || v === undefined || !isFinite(v)) return "–";
    return String(Number(Number(v).toPrecision(3)));
  }

  function fmtTime(t) {
    if (t === null || t === undefined || !isFinite(t)) return "–";
    const a = Math.abs(t);
    if (a < 1e-6) return sig3(t * 1e9) + " ns";
    if (a < 1e-3) return sig3(t * 1e6) + " µs";
    if (a < 1) return sig3(t * 1e3) + " ms";
    return sig3(t) + " s";
  }

  function sigN(v, n) {
    if (v === null || v === undefined || !isFinite(v)) return "–";
    return String(Number(Number(v).toPrecision(n)));
  }

  // A time with `n` significant digits in ns, µs, ms or s.
  function fmtTimeN(t, n) {
    if (t === null || t === undefined || !isFinite(t)) return "–";
    const a = Math.abs(t);
    if (a < 1e-6) return sigN(t * 1e9, n) + " ns";
    if (a < 1e-3) return sigN(t * 1e6, n) + " µs";
    if (a < 1) return sigN(t * 1e3, n) + " ms";
    return sigN(t, n) + " s";
  }

  function fmtFreq(f) {
    if (!isFinite(f)) return "–";
    const a = Math.abs(f);
    if (a >= 1e9) return sigN(f / 1e9, 4) + " GHz";
    if (a >= 1e6) return sigN(f / 1e6, 4) + " MHz";
    if (a >= 1e3) return sigN(f / 1e3, 4) + " kHz";
    return sigN(f, 4) + " Hz";
  }

  function withUnits(text, units) {
    return units ? text + " [" + units + "]" : text;
  }

  function fmtSamples(n) {
    if (n === null || n === undefined) return "—";
    if (n >= 1000) return (n / 1000).toFixed(1) + "k";
    return String(n);
  }

  function hexId(id) {
    try { return "0x" + BigInt(id).toString(16); } catch (e) { return String(id); }
  }

  function toast(msg) {
    const t = $("toast");
    t.textContent = msg;
    t.classList.add("show");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => t.classList.remove("show"), 1800);
  }

  // ------------------------------------------------------------------ tree

  function countDecodable(node) {
    if (node.leaf) return node.decodable ? 1 : 0;
    let n = 0;
    for (const c of node.children) n += countDecodable(c);
    node.decodableBelow = n;
    return n;
  }

  function collectLeaves(node, out) {
    if (node.leaf) { out.push(node); return; }
    for (const c of node.children) collectLeaves(c, out);
  }

  function leafRow(leaf, depth, label) {
    const row = el("div", "row leaf");
    row.style.paddingLeft = (8 + depth * INDENT) + "px";
    row.dataset.id = leaf.id;
    row.appendChild(el("span", "caret", "•"));
    row.appendChild(el("span", "label", label));
    row.appendChild(el("span", "count", fmtSamples(leaf.samples)));
    row.title = leaf.path + "\nrecord " + hexId(leaf.id) + "\nsamples: " +
      (leaf.samples === null ? "unknown" : leaf.samples) + "\ncodec: " + leaf.codec;
    if (!leaf.decodable) row.classList.add("dim");
    if (panes.has(leaf.id)) row.classList.add("open");
    row.addEventListener("click", () => {
      if (!leaf.decodable) { toast("this signal has no decodable waveform"); return; }
      togglePane(leaf);
    });
    return row;
  }

  function groupRow(group, depth) {
    const wrap = el("div", "group-wrap");
    const row = el("div", "row group");
    row.style.paddingLeft = (8 + depth * INDENT) + "px";
    const caret = el("span", "caret", "▸");
    row.appendChild(caret);
    row.appendChild(el("span", "label", group.label));
    row.appendChild(el("span", "count", group.decodableBelow));
    row.title = group.path;
    wrap.appendChild(row);
    let kids = null;
    row.addEventListener("click", () => {
      if (!kids) {   // built on first expansion only
        kids = el("div", "children");
        renderChildren(kids, group, depth + 1);
        wrap.appendChild(kids);
        caret.textContent = "▾";
        return;
      }
      const hidden = kids.style.display === "none";
      kids.style.display = hidden ? "" : "none";
      caret.textContent = hidden ? "▾" : "▸";
    });
    return wrap;
  }

  function renderChildren(container, node, depth) {
    const frag = document.createDocumentFragment();
    for (const c of node.children) frag.appendChild(c.leaf ? leafRow(c, depth, c.label) : groupRow(c, depth));
    container.appendChild(frag);
  }

  let treeRoot = null;

  function showTree() {
    const tree = $("tree");
    tree.replaceChildren();
    if (treeRoot) renderChildren(tree, treeRoot, 0);
  }

  function showMatches(q) {
    const tree = $("tree");
    tree.replaceChildren();
    const needle = q.toLowerCase();
    const hits = [];
    for (const l of leaves) {
      if (l.path.toLowerCase().includes(needle)) {
        hits.push(l);
        if (hits.length >= MAX_MATCHES) break;
      }
    }
    if (!hits.length) { tree.appendChild(el("div", "message", "no matches")); return; }
    const frag = document.createDocumentFragment();
    for (const l of hits) frag.appendChild(leafRow(l, 0, l.path));
    tree.appendChild(frag);
  }

  function markOpen(id, open) {
    for (const r of document.querySelectorAll("#tree .row.leaf")) {
      if (r.dataset.id === id) r.classList.toggle("open", open);
    }
  }

  async function loadTree() {
    try {
      const resp = await fetch("/api/tree", { cache: "no-store" });
      if (!resp.ok) throw new Error("HTTP " + resp.status);
      const text = await resp.text();
      // Record ids are unsigned 64-bit: keep them as decimal strings, since a JS number
      // is exact only below 2^53.
      const doc = JSON.parse(text.replace(/"id":(\d+)/g, "\"id\":\"$1\""));
      treeRoot = doc.root;
      countDecodable(treeRoot);
      leaves = [];
      collectLeaves(treeRoot, leaves);
      const file = String(doc.path).split("/").pop();
      const mb = (doc.file_size_mb === null ? 0 : doc.file_size_mb).toFixed(1);
      $("file-meta").textContent = [file, doc.total_signals + " signals", doc.decodable + " decodable", mb + " MB"].join(" · ");
      $("file-meta").title = String(doc.path);
      $("stats-count").textContent = doc.total_signals + " signals";
      $("stats-decodable").textContent = doc.decodable + " decodable";
      const q = $("search").value.trim();
      if (q) showMatches(q); else showTree();
    } catch (e) {
      $("file-meta").textContent = "load failed: " + (e && e.message ? e.message : e);
    }
  }

  // ------------------------------------------------------------------ panes

  // The pane asks for as many columns as it is wide: a view of the record sized to the
  // pane (its samples, or their smallest and largest per column), refined on every zoom.
  function viewUrl(p, range) {
    const px = Math.max(50, Math.min(20000, Math.round(p.plot.clientWidth || 800)));
    let url = "/api/wave?id=" + encodeURIComponent(p.leaf.id) + "&px=" + px;
    if (range) url += "&x0=" + encodeURIComponent(range[0]) + "&x1=" + encodeURIComponent(range[1]);
    return url;
  }

  async function fetchJson(url) {
    const resp = await fetch(url, { cache: "no-store" });
    return resp.json();
  }

  function traceOf(d, leaf) {
    // A view holds a few points per pixel column: an SVG line draws that faster than
    // setting up WebGL (which takes hundreds of milliseconds without a GPU).
    return { type: "scatter", mode: "lines", x: d.x, y: d.y, line: { width: 1.2, color: "#5fb3ff" },
             name: plotText(leaf.label), connectgaps: false };
  }

  const CURSOR_COLORS = { a: "#ffcf5c", b: "#7ee0c3" };

  function cursorDecor(p) {
    const shapes = [], annotations = [];
    for (const k of ["a", "b"]) {
      const c = p.cursors[k];
      if (!c) continue;
      shapes.push({ type: "line", xref: "x", yref: "paper", x0: c.x, x1: c.x, y0: 0, y1: 1,
                    line: { color: CURSOR_COLORS[k], width: 1, dash: "dot" } });
      annotations.push({ x: c.x, y: 1, xref: "x", yref: "paper", text: k.toUpperCase(), showarrow: false,
                         xanchor: "left", yanchor: "top", font: { color: CURSOR_COLORS[k], size: 11 } });
    }
    return { shapes, annotations };
  }

  function showView(p, d) {
    const view = d.exact ? "every sample shown" : d.shown + " shown (min/max per pixel)";
    p.stats.textContent = [d.total + " pts", fmtTime(d.x_total_min) + " → " + fmtTime(d.x_total_max),
                           "min " + sig3(d.y_min), "max " + sig3(d.y_max), view].join(" · ");
    p.node.dataset.points = String(d.total);
    p.node.dataset.shown = String(d.shown);
    p.node.dataset.exact = String(d.exact);
  }

  function layoutWith(p, d, range) {
    const layout = layoutFor(d, p.leaf);
    if (range) layout.xaxis.range = [range[0], range[1]];
    Object.assign(layout, cursorDecor(p));
    return layout;
  }

  // A zoom or pan asks the server for the visible range at the pane's resolution; double-
  // click (autorange) goes back to the whole record. Only the latest answer is drawn.
  function onRelayout(p, ev) {
    if (p.drawing) return;
    let range;
    if (ev["xaxis.autorange"]) range = null;
    else if (ev["xaxis.range[0]"] !== undefined) range = [ev["xaxis.range[0]"], ev["xaxis.range[1]"]];
    else if (Array.isArray(ev["xaxis.range"])) range = ev["xaxis.range"];
    else return;
    clearTimeout(p.refineTimer);
    p.refineTimer = setTimeout(() => refine(p, range), 40);
  }

  async function refine(p, range) {
    const seq = ++p.seq;
    p.node.dataset.refining = "true";
    let d;
    try { d = await fetchJson(viewUrl(p, range)); } catch (e) { d = { error: String(e) }; }
    if (seq !== p.seq || panes.get(p.leaf.id) !== p) return;
    if (d.error !== undefined) { p.stats.textContent = String(d.error).slice(0, 120); return; }
    p.drawing = true;
    try {
      await Plotly.react(p.plot, [traceOf(d, p.leaf)], layoutWith(p, d, range));
    } finally {
      p.drawing = false;
    }
    showView(p, d);
    p.range = range;
    p.node.dataset.view = range ? range[0] + "," + range[1] : "";
    p.node.dataset.refining = "false";
  }

  // Clicks place cursor A, then B, then A again…, each on the record's sample nearest the
  // click; the header shows both with their time difference.
  async function onClick(p, ev) {
    if (!ev.points || !ev.points.length) return;
    const which = p.nextCursor;
    p.nextCursor = which === "a" ? "b" : "a";
    let s;
    try {
      s = await fetchJson("/api/at?id=" + encodeURIComponent(p.leaf.id) + "&x=" + encodeURIComponent(ev.points[0].x));
    } catch (e) { return; }
    if (s.error !== undefined || panes.get(p.leaf.id) !== p) return;
    p.cursors[which] = s;
    p.drawing = true;
    try { await Plotly.relayout(p.plot, cursorDecor(p)); } finally { p.drawing = false; }
    showCursors(p);
  }

  function showCursors(p) {
    const { a, b } = p.cursors;
    const u = p.leaf.units ? " " + p.leaf.units : "";
    const parts = [];
    for (const [k, c] of [["A", a], ["B", b]]) {
      if (c) parts.push(k + " " + fmtTimeN(c.x, 6) + " = " + sigN(c.y, 6) + u);
      p.node.dataset["cursor" + k] = c ? c.x + "," + c.y : "";
    }
    if (a && b) {
      const dt = b.x - a.x;
      parts.push("Δt " + fmtTimeN(dt, 6) + (dt !== 0 ? " (" + fmtFreq(1 / Math.abs(dt)) + ")" : ""));
      parts.push("Δ " + sigN(b.y - a.y, 6) + u);
      p.node.dataset.cursorDt = String(dt);
    }
    p.cursorText.textContent = parts.join(" · ");
  }

  function layoutFor(d, leaf) {
    const axis = { gridcolor: "#262a33", linecolor: "#3a404d", tickcolor: "#3a404d", zeroline: false };
    return {
      paper_bgcolor: "#161920",
      plot_bgcolor: "#12141a",
      font: { color: "#c8ccd4", size: 11 },
      margin: { l: 64, r: 14, t: 8, b: 30 },
      showlegend: false,
      hovermode: "x unified",
      hoverlabel: { bgcolor: "#1c2029", bordercolor: "#3a404d" },
      xaxis: Object.assign({}, axis, {
        range: [d.x_total_min, d.x_total_max],
        showspikes: true, spikemode: "across", spikesnap: "cursor", spikethickness: 1,
        spikecolor: "#ffcf5c", spikedash: "solid",
      }),
      yaxis: Object.assign({}, axis, {
        title: { text: plotText(withUnits(leaf.label, leaf.units)), standoff: 4 },
        showspikes: true, spikemode: "across", spikethickness: 1, spikecolor: "#555c6b",
        automargin: true,
      }),
    };
  }

  function fail(p, msg) {
    p.node.classList.add("failed");
    p.stats.textContent = String(msg).slice(0, 120);
  }

  async function openPane(leaf) {
    if (empty.parentNode) empty.remove();
    const node = el("div", "pane");
    node.dataset.id = leaf.id;
    const head = el("div", "pane-head");
    const title = el("span", "pane-title", withUnits(leaf.path, leaf.units));
    title.title = leaf.path + " (record " + hexId(leaf.id) + ")";
    const stats = el("span", "pane-stats", "loading…");
    const cursorText = el("span", "pane-cursors", "");
    cursorText.title = "Click the plot to place cursor A, click again for B";
    const close = el("button", "pane-close", "×");
    close.title = "Close this pane";
    head.append(title, stats, cursorText, close);
    const plot = el("div", "plot");
    node.append(head, plot);
    $("plots").appendChild(node);
    const p = { node, plot, stats, cursorText, leaf, cursors: { a: null, b: null }, nextCursor: "a", seq: 0,
                drawing: false, refineTimer: null, range: null };
    panes.set(leaf.id, p);
    markOpen(leaf.id, true);
    close.addEventListener("click", () => closePane(leaf.id));

    const started = performance.now();
    let d;
    try {
      d = await fetchJson(viewUrl(p, null));
    } catch (e) {
      fail(p, "request failed: " + (e && e.message ? e.message : e));
      return;
    }
    const fetched = performance.now();
    node.dataset.fetchMs = (fetched - started).toFixed(1);
    if (panes.get(leaf.id) !== p) return;   // closed while loading
    if (d.error !== undefined) { fail(p, d.error); return; }
    if (typeof Plotly === "undefined") { fail(p, "Plotly.js did not load (offline? set VALKO_PLOTLY_JS)"); return; }
    p.drawing = true;
    try {
      await Plotly.newPlot(plot, [traceOf(d, leaf)], layoutWith(p, d, null),
                           { scrollZoom: true, displayModeBar: false, responsive: true });
    } finally {
      p.drawing = false;
    }
    showView(p, d);
    node.dataset.drawMs = (performance.now() - started).toFixed(1);
    plot.on("plotly_relayout", (ev) => onRelayout(p, ev));
    plot.on("plotly_click", (ev) => onClick(p, ev));
  }

  function closePane(id) {
    const p = panes.get(id);
    if (!p) return;
    clearTimeout(p.refineTimer);
    panes.delete(id);
    if (typeof Plotly !== "undefined") { try { Plotly.purge(p.plot); } catch (e) { /* never drawn */ } }
    p.node.remove();
    markOpen(id, false);
    if (!panes.size) $("plots").appendChild(empty);
  }

  function togglePane(leaf) {
    if (panes.has(leaf.id)) closePane(leaf.id); else openPane(leaf);
  }

  function clearPanes() {
    for (const id of Array.from(panes.keys())) closePane(id);
  }

  function resizeAll() {
    if (typeof Plotly === "undefined") return;
    for (const p of panes.values()) {
      if (!p.plot.data) continue;
      try { Plotly.Plots.resize(p.plot); } catch (e) { continue; /* detached */ }
      // a wider or narrower pane gets a view of its new width
      clearTimeout(p.refineTimer);
      p.refineTimer = setTimeout(() => refine(p, p.range), 40);
    }
  }

  function toggleTall() {
    const tall = $("plots").classList.toggle("tall");
    $("btn-tall").classList.toggle("on", tall);
    resizeAll();
  }

  function toggleSidebar() {
    document.body.classList.toggle("no-sidebar");
    resizeAll();
  }

  // ------------------------------------------------------------------ wiring

  $("toggle-sidebar").addEventListener("click", toggleSidebar);
  $("btn-tall").addEventListener("click", toggleTall);
  $("btn-clear").addEventListener("click", clearPanes);
  $("search").addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const q = $("search").value.trim();
      if (q) showMatches(q); else showTree();
    }, 80);
  });
  $("search").addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") {
      clearTimeout(searchTimer);
      $("search").value = "";
      showTree();
      $("search").blur();
    }
  });
  document.addEventListener("keydown", (ev) => {
    const t = ev.target;
    if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA")) return;
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    if (ev.key === "/") { ev.preventDefault(); $("search").focus(); }
    else if (ev.key === "s" || ev.key === "S") toggleSidebar();
    else if (ev.key === "t" || ev.key === "T") toggleTall();
    else if (ev.key === "c" || ev.key === "C") clearPanes();
  });
  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(resizeAll, 100);
  });

  // Plotly's first plot in a page takes about twice as long as the next ones (its code
  // runs cold): one plot of the panes' kind is drawn off screen once the tree is up, so
  // that the first signal clicked draws as fast as the rest.
  async function warmUp() {
    if (typeof Plotly === "undefined" || panes.size) return;
    const div = document.createElement("div");
    div.setAttribute("aria-hidden", "true");
    div.style.cssText = "position:absolute;left:-10000px;top:0;width:800px;height:280px";
    document.body.appendChild(div);
    const n = 2000, x = new Array(n), y = new Array(n);
    for (let i = 0; i < n; ++i) { x[i] = i; y[i] = Math.sin(i / 50); }
    const d = { x, y, x_total_min: 0, x_total_max: n - 1 };
    const leaf = { label: "", units: "" };
    try {
      await Plotly.newPlot(div, [traceOf(d, leaf)], layoutFor(d, leaf), { displayModeBar: false });
    } catch (e) {
      // only a warm-up
    }
    Plotly.purge(div);
    div.remove();
  }

  loadTree().then(() => setTimeout(warmUp, 0));
})();
