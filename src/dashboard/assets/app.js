// The usage dashboard: fetches the two JSON endpoints every few seconds and draws the page.
// Every string from the server reaches the page through textContent or an attribute, never
// as markup.
'use strict';

(() => {
  const REFRESH_MS = 5000;
  const RECENT_LIMIT = 100;
  const MAX_MODEL_SERIES = 8;  // more models share one "other" colour
  const DAY_MS = 86400000;
  const SVG_NS = 'http://www.w3.org/2000/svg';

  const $ = (id) => document.getElementById(id);
  const app = $('app');
  const pageErrors = $('page-errors');

  // Errors of the page itself are shown, not only logged, so that they cannot go unnoticed.
  function reportPageError(text) {
    pageErrors.hidden = false;
    const line = document.createElement('div');
    line.textContent = text;
    pageErrors.appendChild(line);
    app.dataset.pageErrors = String(pageErrors.childElementCount);
  }
  window.addEventListener('error', (e) => reportPageError(`Page error: ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => reportPageError(`Page error: ${e.reason}`));

  function wholeParam(name, min, max, fallback) {
    const n = Number.parseInt(new URLSearchParams(location.search).get(name) ?? '', 10);
    return Number.isFinite(n) ? Math.min(Math.max(n, min), max) : fallback;
  }
  const days = wholeParam('days', 1, 365, 30);

  // --- building elements -------------------------------------------------------------------

  function node(ns, tag, attrs, children) {
    const e = ns ? document.createElementNS(ns, tag) : document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v !== undefined && v !== null) e.setAttribute(k, String(v));
    }
    for (const c of children || []) {
      if (c === null || c === undefined) continue;
      e.appendChild(typeof c === 'object' ? c : document.createTextNode(String(c)));
    }
    return e;
  }
  const el = (tag, attrs, ...children) => node(null, tag, attrs, children);
  const svg = (tag, attrs, ...children) => node(SVG_NS, tag, attrs, children);

  function fill(parent, children) {
    parent.replaceChildren(...children.filter((c) => c));
  }

  // --- formatting --------------------------------------------------------------------------

  function compact(n) {
    const a = Math.abs(n);
    if (a >= 1e9) return `${+(n / 1e9).toFixed(1)}G`;
    if (a >= 1e6) return `${+(n / 1e6).toFixed(1)}M`;
    if (a >= 1e4) return `${+(n / 1e3).toFixed(0)}k`;
    if (a >= 1e3) return `${+(n / 1e3).toFixed(1)}k`;
    return String(n);
  }
  const grouped = (n) => Number(n).toLocaleString('en-US');
  const percent = (part, whole) => (whole > 0 ? Math.round((100 * part) / whole) : null);
  function millis(ms) {
    if (ms >= 10000) return `${(ms / 1000).toFixed(1)} s`;
    if (ms >= 1000) return `${(ms / 1000).toFixed(2)} s`;
    return `${ms} ms`;
  }
  function clock(ms) {
    const d = new Date(ms);
    const pad = (v) => String(v).padStart(2, '0');
    const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    const today = new Date();
    if (d.toDateString() === today.toDateString()) return time;
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
  }
  function dayList(first, last) {
    const out = [];
    const end = Date.parse(`${last}T00:00:00Z`);
    for (let t = Date.parse(`${first}T00:00:00Z`); t <= end; t += DAY_MS) {
      out.push(new Date(t).toISOString().slice(0, 10));
    }
    return out;
  }
  function niceCeiling(v) {
    if (v <= 0) return 1;
    const p = 10 ** Math.floor(Math.log10(v));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
    return 10 * p;
  }
  const tokensOf = (u) => u.input_tokens + u.output_tokens;

  // --- charts ------------------------------------------------------------------------------

  // A bar chart of one group of bars per day. bars(day) gives [{cls, value, label, attrs}].
  function dayChart(container, dayNames, yMax, yLabel, bars) {
    const width = Math.max(container.clientWidth || 600, 280);
    const height = 220;
    const m = { top: 10, right: 8, bottom: 24, left: 44 };
    const plotW = width - m.left - m.right;
    const plotH = height - m.top - m.bottom;
    const step = plotW / Math.max(dayNames.length, 1);
    const y = (v) => m.top + plotH - (plotH * Math.min(v, yMax)) / yMax;
    const root = svg('svg', {
      viewBox: `0 0 ${width} ${height}`, width, height, role: 'img', 'aria-label': container.dataset.title || '',
    });
    for (let i = 0; i <= 4; i++) {
      const v = (yMax * i) / 4;
      root.appendChild(svg('line', { class: 'grid', x1: m.left, x2: width - m.right, y1: y(v), y2: y(v) }));
      root.appendChild(svg('text', { x: m.left - 6, y: y(v) + 4, 'text-anchor': 'end' }, yLabel(v)));
    }
    const labelEvery = Math.max(1, Math.ceil(dayNames.length / Math.max(2, Math.floor(plotW / 56))));
    dayNames.forEach((day, i) => {
      const x0 = m.left + i * step;
      const group = svg('g', { 'data-day': day });
      for (const b of bars(day, x0, step, y)) {
        if (!(b.height > 0.01)) continue;
        const rect = svg('rect', { class: b.cls, x: b.x, y: b.y, width: Math.max(b.width, 1), height: b.height, ...b.attrs },
          svg('title', {}, b.label));
        group.appendChild(rect);
      }
      root.appendChild(group);
      if ((dayNames.length - 1 - i) % labelEvery === 0) {
        root.appendChild(svg('text', { x: x0 + step / 2, y: height - 6, 'text-anchor': 'middle' }, day.slice(5)));
      }
    });
    root.appendChild(svg('line', { class: 'axis', x1: m.left, x2: width - m.right, y1: y(0), y2: y(0) }));
    container.replaceChildren(root);
  }

  function drawLocalShare(byDay, dayNames) {
    const container = $('local-share');
    container.dataset.title = 'Share answered locally per day';
    dayChart(container, dayNames, 100, (v) => `${v}%`, (day, x0, step, y) => {
      const d = byDay.get(day);
      if (!d || d.requests === 0) return [];
      const w = Math.min(step * 0.38, 18);
      const gap = Math.min(step * 0.06, 3);
      const mid = x0 + step / 2;
      const req = percent(d.localRequests, d.requests);
      const tok = percent(d.localTokens, d.tokens);
      const out = [{
        cls: 'bar-requests', x: mid - gap / 2 - w, width: w, y: y(req), height: y(0) - y(req),
        label: `${day}: ${req}% of ${grouped(d.requests)} requests answered locally`,
        attrs: { 'data-series': 'requests', 'data-value': req },
      }];
      if (tok !== null) {
        out.push({
          cls: 'bar-tokens', x: mid + gap / 2, width: w, y: y(tok), height: y(0) - y(tok),
          label: `${day}: ${tok}% of ${grouped(d.tokens)} tokens answered locally`,
          attrs: { 'data-series': 'tokens', 'data-value': tok },
        });
      }
      // A share of 0% still shows that the day had requests.
      for (const b of out) if (b.height < 1) { b.height = 1; b.y = y(0) - 1; }
      return out;
    });
  }

  function drawModelTokens(usage, dayNames) {
    const totals = new Map();
    for (const u of usage) totals.set(u.model, (totals.get(u.model) || 0) + tokensOf(u));
    const models = [...totals.entries()].filter(([, t]) => t > 0).sort((a, b) => b[1] - a[1]).map(([m]) => m);
    const shown = models.slice(0, MAX_MODEL_SERIES);
    const series = new Map(shown.map((m, i) => [m, i]));
    const other = models.length > shown.length ? MAX_MODEL_SERIES : null;
    const perDay = new Map();  // day -> Map(series -> tokens)
    for (const u of usage) {
      const s = series.has(u.model) ? series.get(u.model) : other;
      if (s === null || tokensOf(u) === 0) continue;
      if (!perDay.has(u.day)) perDay.set(u.day, new Map());
      const m = perDay.get(u.day);
      m.set(s, (m.get(s) || 0) + tokensOf(u));
    }
    let max = 0;
    for (const m of perDay.values()) max = Math.max(max, [...m.values()].reduce((a, b) => a + b, 0));
    const names = (s) => (s === MAX_MODEL_SERIES ? `other models (${models.length - shown.length})` : shown[s]);
    const container = $('model-tokens');
    container.dataset.title = 'Tokens per model per day';
    dayChart(container, dayNames, niceCeiling(max), compact, (day, x0, step, y) => {
      const m = perDay.get(day);
      if (!m) return [];
      const w = Math.min(step * 0.7, 36);
      let base = 0;
      const out = [];
      for (const [s, t] of [...m.entries()].sort((a, b) => a[0] - b[0])) {
        out.push({
          cls: `s${s}`, x: x0 + (step - w) / 2, width: w, y: y(base + t), height: y(base) - y(base + t),
          label: `${day}: ${names(s)}: ${grouped(t)} tokens`,
          attrs: { 'data-model': names(s), 'data-value': t },
        });
        base += t;
      }
      return out;
    });
    const legendIndexes = [...series.values()];
    if (other !== null) legendIndexes.push(other);
    fill($('model-legend'), legendIndexes.map((s) =>
      el('li', {}, el('span', { class: `swatch s${s}`, 'aria-hidden': 'true' }), names(s))));
  }

  // --- tables and cards --------------------------------------------------------------------

  function drawCards(summary, byDay, stats) {
    let requests = 0, localRequests = 0, tokens = 0, localTokens = 0, cached = 0;
    for (const d of byDay.values()) {
      requests += d.requests; localRequests += d.localRequests;
      tokens += d.tokens; localTokens += d.localTokens; cached += d.cached;
    }
    const errors = summary.errors.reduce((a, e) => a + e.requests, 0);
    const share = (p) => (p === null ? '–' : `${p}%`);
    const card = (key, label, value, title) =>
      el('div', { class: 'card', 'data-card': key, title }, el('div', { class: 'label' }, label),
        el('div', { class: 'value' }, value));
    const cards = [
      card('requests', 'Requests', grouped(requests)),
      card('local-requests', 'Answered locally', share(percent(localRequests, requests)), 'share of requests'),
      card('tokens', 'Tokens', compact(tokens), `${grouped(tokens)} input + output tokens`),
      card('local-tokens', 'Local tokens', share(percent(localTokens, tokens)), 'share of input + output tokens'),
      card('cached', 'Cached tokens', compact(cached), grouped(cached)),
      card('errors', 'Errors', grouped(errors), 'no answer, 4xx and 5xx'),
    ];
    if (summary.dropped_rows > 0) {
      cards.push(card('dropped', 'Rows not recorded', grouped(summary.dropped_rows), 'see the WARN lines of the log'));
    }
    const model = stats?.local_model;
    if (model) {
      const d = model.diverted;
      const diverted = d.down + d.busy + d.failed;
      cards.push(card('local-model', 'Local model', `${model.state} · ${model.in_flight} in flight`,
        `${model.state} since ${model.since}${model.last_failure ? `; last failure: ${model.last_failure}` : ''}`));
      cards.push(card('diverted', 'Sent remote instead', share(percent(diverted, stats.requests_processed)),
        `${grouped(diverted)} since start: ${d.down} down, ${d.busy} busy, ${d.failed} failed`));
    }
    const c = stats?.cache;
    if (c) {
      const saved = c.tokens_saved.input + c.tokens_saved.output;
      cards.push(card('cache', 'Cache hits', share(percent(c.hits, c.hits + c.misses)),
        `${grouped(c.hits)} hits since start; ${grouped(saved)} tokens saved (${grouped(c.tokens_saved.input)} in, ${grouped(c.tokens_saved.output)} out)`));
    }
    fill($('cards'), cards);
  }

  function drawLatency(latency) {
    const body = $('latency').tBodies[0];
    if (latency.length === 0) {
      fill(body, [el('tr', {}, el('td', { colspan: 4, class: 'empty' }, 'No requests in this window.'))]);
      return;
    }
    fill(body, latency.map((l) => el('tr', { 'data-route': l.route },
      el('td', {}, el('span', { class: `route route-${l.route}` }, l.route)),
      el('td', { class: 'num' }, grouped(l.requests)),
      el('td', { class: 'num', 'data-p50': l.p50_ms }, millis(l.p50_ms)),
      el('td', { class: 'num', 'data-p95': l.p95_ms }, millis(l.p95_ms)))));
  }

  const KINDS = [
    { key: 'none', label: 'No answer', test: (s) => s === 0 },
    { key: '4xx', label: 'Client errors (4xx)', test: (s) => s >= 400 && s < 500 },
    { key: '5xx', label: 'Server errors (5xx)', test: (s) => s >= 500 },
  ];
  function drawErrors(errors) {
    const body = $('errors').tBodies[0];
    const rows = [];
    for (const kind of KINDS) {
      const of = errors.filter((e) => kind.test(e.status));
      if (of.length === 0) continue;
      const n = of.reduce((a, e) => a + e.requests, 0);
      const detail = kind.key === 'none' ? '' : of.map((e) => `${e.status} ×${grouped(e.requests)}`).join(', ');
      rows.push(el('tr', { 'data-kind': kind.key },
        el('td', {}, kind.label), el('td', { class: 'num' }, grouped(n)), el('td', { class: 'muted' }, detail)));
    }
    if (rows.length === 0) rows.push(el('tr', {}, el('td', { colspan: 3, class: 'empty' }, 'No errors in this window.')));
    fill(body, rows);
  }

  // Per access key, from /stats (auth.mode: keys); the panel stays hidden without keys.
  function drawKeys(stats) {
    const keys = stats?.keys;
    $('keys-panel').hidden = !keys;
    if (!keys) return;
    const rows = Object.entries(keys).map(([name, k]) => el('tr', { 'data-key': name },
      el('td', {}, name), el('td', { class: 'num' }, grouped(k.requests)),
      el('td', { class: 'num' }, `${grouped(k.input_tokens)} / ${grouped(k.output_tokens)}`),
      el('td', { class: 'num' }, grouped(k.refused))));
    if (rows.length === 0) rows.push(el('tr', {}, el('td', { colspan: 4, class: 'empty' }, 'No keys yet.')));
    fill($('keys').tBodies[0], rows);
  }

  function statusClass(s) {
    if (s === 0) return 'status-none';
    if (s >= 500) return 'status-server';
    if (s >= 400) return 'status-client';
    return 'status-ok';
  }

  function drawRecent(rows) {
    $('recent-title').textContent = `Last ${rows.length === 1 ? 'request' : `${rows.length} requests`}`;
    const body = $('recent').tBodies[0];
    if (rows.length === 0) {
      fill(body, [el('tr', {}, el('td', { colspan: 8, class: 'empty' }, 'No requests yet.'))]);
      return;
    }
    fill(body, rows.map((r) => {
      const model = r.model_used || r.model_asked;
      const asked = r.model_used && r.model_asked && r.model_asked !== r.model_used
        ? el('div', { class: 'muted' }, `asked ${r.model_asked}`) : null;
      const upstream = r.upstream ? el('div', { class: 'muted' }, `via ${r.upstream}`) : null;
      const confidence = r.confidence === null ? '' : ` ${r.confidence.toFixed(2)}`;
      return el('tr', { 'data-request-id': r.request_id },
        el('td', { title: new Date(r.time).toISOString() }, clock(r.time)),
        el('td', {}, r.api),
        el('td', {}, el('span', { class: `route route-${r.route}` }, r.route)),
        el('td', {}, r.intent, el('span', { class: 'muted' }, confidence)),
        el('td', { class: 'model' }, model, asked, upstream),
        el('td', { class: `num ${statusClass(r.status)}`, title: r.status === 0 ? 'no answer' : null },
          r.status === 0 ? '—' : r.status),
        el('td', { class: 'num' },
          `${grouped(r.input_tokens)} / ${grouped(r.output_tokens)} / ${grouped(r.cached_tokens)}`),
        el('td', { class: 'num', title: r.ttfb_ms === null ? null : `first byte after ${millis(r.ttfb_ms)}` },
          millis(r.duration_ms)));
    }));
  }

  function drawSourceNote(summary) {
    const note = $('source-note');
    const since = summary.since ? ` since ${clock(summary.since)}` : '';
    if (summary.history === 'ledger') {
      note.hidden = true;
      return;
    }
    const first = summary.history === 'unavailable'
      ? 'The usage ledger could not be opened (see the WARN line in the log), so there is no history. '
      : 'History needs the ledger: set ';
    const parts = [first];
    if (summary.history !== 'unavailable') parts.push(el('code', {}, 'ledger.enabled: true'), ' in the configuration. ');
    parts.push(`Showing what this process saw${since}.`);
    note.replaceChildren(...parts.map((p) => (typeof p === 'string' ? document.createTextNode(p) : p)));
    note.hidden = false;
  }

  // --- refresh -----------------------------------------------------------------------------

  let last = null;

  function render(summary, recent, stats) {
    const dayNames = dayList(summary.first_day, summary.last_day);
    const byDay = new Map();
    for (const u of summary.usage) {
      if (!byDay.has(u.day)) byDay.set(u.day, { requests: 0, localRequests: 0, tokens: 0, localTokens: 0, cached: 0 });
      const d = byDay.get(u.day);
      const local = u.route === 'local';
      d.requests += u.requests;
      d.tokens += tokensOf(u);
      d.cached += u.cached_tokens;
      if (local) { d.localRequests += u.requests; d.localTokens += tokensOf(u); }
    }
    drawSourceNote(summary);
    drawCards(summary, byDay, stats);
    drawLocalShare(byDay, dayNames);
    drawModelTokens(summary.usage, dayNames);
    drawLatency(summary.latency);
    drawErrors(summary.errors);
    drawKeys(stats);
    drawRecent(recent.requests);
  }

  async function getJson(url) {
    const response = await fetch(url, { cache: 'no-store' });
    const body = await response.json().catch(() => null);
    if (!response.ok) throw new Error(body?.error?.message || `HTTP ${response.status}`);
    if (body === null) throw new Error('the answer is not JSON');
    return body;
  }

  let refreshes = 0;
  async function refresh() {
    try {
      const [summary, recent, stats] = await Promise.all([
        getJson(`/dashboard/api/summary?days=${days}`),
        getJson(`/dashboard/api/recent?limit=${RECENT_LIMIT}`),
        getJson('/stats').catch(() => null),  // the live state of the local model; the page works without it
      ]);
      last = { summary, recent, stats };
      render(summary, recent, stats);
      refreshes += 1;
      app.dataset.refreshes = String(refreshes);
      app.dataset.state = 'ready';
      $('status').textContent = `Last ${days} days · updated ${clock(Date.now())}`;
    } catch (e) {
      app.dataset.state = 'error';
      $('status').textContent = `Refresh failed: ${e.message}. Trying again in ${REFRESH_MS / 1000} s.`;
    } finally {
      setTimeout(refresh, REFRESH_MS);
    }
  }

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { if (last) render(last.summary, last.recent, last.stats); }, 150);
  });

  refresh();
})();
