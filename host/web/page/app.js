// The operator's page: channels, stations, a station's messages, charts and commands, events and alarms,
// rainfall; kept current by the API's event stream. Every text from outside goes in as text, never as HTML.
"use strict";

const S = {
  token: sessionStorage.getItem("token") || "",
  stations: new Map(), // number -> {data, tr, cells}
  order: [],           // station numbers in the table's order
  sort: { key: "number", dir: 1 },
  filter: "",
  channels: [],
  route: null,
  page: null,          // what the current view wants from live items
  lastEventId: "",
  live: false,
};

// ---- small helpers ----

function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "dataset") Object.assign(e.dataset, v);
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  append(e, kids);
  return e;
}

function append(e, kids) {
  for (const k of kids.flat(Infinity)) {
    if (k === undefined || k === null || k === false) continue;
    e.appendChild(k instanceof Node ? k : document.createTextNode(String(k)));
  }
  return e;
}

function clear(e) {
  while (e.firstChild) e.removeChild(e.firstChild);
  return e;
}

// A time for a query: UTC, to the second, as the API reads it.
function isoParam(ms) {
  return new Date(ms === undefined ? Date.now() : ms).toISOString().replace(/\.\d{3}Z$/, "Z");
}

function localText(iso) {
  return iso ? String(iso).slice(0, 19).replace("T", " ") : "";
}

function agoText(iso) {
  if (!iso) return t("never");
  const s = Math.max(0, Math.round((Date.now() - Date.parse(iso)) / 1000));
  if (s < 120) return t("ago.s", s);
  if (s < 7200) return t("ago.m", Math.round(s / 60));
  if (s < 172800) return t("ago.h", Math.round(s / 3600));
  return t("ago.d", Math.round(s / 86400));
}

function stateCell(state) {
  return el("td", { class: "state " + (state || "") }, state ? t("state." + state) : "");
}

function showError(msg) {
  const e = document.getElementById("error");
  e.textContent = msg || "";
  e.hidden = !msg;
}

// What an element code stands for, across the host's protocols.
function elementClass(code) {
  const c = String(code || "").toUpperCase();
  if (c === "RAIN" || c === "F4") return "rain";
  if (c === "WL") return "level";
  if (c === "BAT" || c === "38") return "voltage";
  if (c === "45") return "status";
  if (c === "26") return "counter"; // the rain gauge's running total: a line, not rain per period
  if (/^[0-9A-F]{2}$/.test(c)) {
    const n = parseInt(c, 16);
    if (n >= 0x1a && n <= 0x25) return "rain";
    if ((n >= 0x39 && n <= 0x3f) || (n >= 0xf5 && n <= 0xfc)) return "level";
  }
  return "other";
}

// Short names of the common SL651 elements (the protocol's own identifiers) and their Chinese names.
const ELEMENTS = {
  "1A": ["P1", "1小时降水量"], "1F": ["PD", "日降水量"], "20": ["PJ", "当前降水量"], "22": ["PN05", "5分钟降水量"],
  "26": ["PT", "降水量累计值"], "38": ["VT", "电源电压"], "39": ["Z", "水位"], "3A": ["ZB", "下游水位"],
  "3B": ["ZU", "上游水位"], "F4": ["DRP", "5分钟时段雨量"], "F5": ["DRZ1", "5分钟相对水位1"], "45": ["ZT", "状态及报警"],
  "WL": ["WL", "水位"], "RAIN": ["RAIN", "雨量"], "BAT": ["BAT", "电压"],
};

function elementShort(v) {
  const e = ELEMENTS[String(v.element).toUpperCase()];
  return e ? e[0] : v.element_name || v.element;
}

function elementLabel(v) {
  const e = ELEMENTS[String(v.element).toUpperCase()];
  const name = lang === "zh" && e ? e[1] : v.element_name;
  return (name ? name + " " : "") + "(" + (e ? e[0] + ", " : "") + v.element + ")";
}

// ---- the API ----

class HttpError extends Error {
  constructor(status, msg) { super(msg); this.status = status; }
}

function authHeaders(extra) {
  const h = Object.assign({}, extra || {});
  if (S.token) h["Authorization"] = "Bearer " + S.token;
  return h;
}

async function api(path, opts) {
  const o = Object.assign({}, opts || {});
  o.headers = authHeaders(o.headers);
  const res = await fetch(path, o);
  if (res.status === 401) {
    askToken();
    throw new HttpError(401, "401");
  }
  const body = await res.text();
  let json = null;
  try { json = body ? JSON.parse(body) : null; } catch (_) { json = null; }
  if (!res.ok) throw new HttpError(res.status, (json && json.error) || res.status + " " + res.statusText);
  return json;
}

function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== "") q.set(k, v);
  const s = q.toString();
  return s ? "?" + s : "";
}

// A link to the CSV of a collection; with a token it is fetched with the header and saved, since a plain
// link cannot carry it.
function csvLink(path, params, name) {
  const href = path + query(Object.assign({}, params, { format: "csv" }));
  return el("a", {
    href, class: "csv", download: name + ".csv",
    onclick: async (ev) => {
      if (!S.token) return;
      ev.preventDefault();
      try {
        const res = await fetch(href, { headers: authHeaders() });
        if (!res.ok) throw new Error(res.status + " " + res.statusText);
        const url = URL.createObjectURL(await res.blob());
        const a = el("a", { href: url, download: name + ".csv" });
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 10000);
      } catch (e) { showError(t("err.http", e.message)); }
    },
  }, t("csv"));
}

function askToken() {
  const f = document.getElementById("token-form");
  f.hidden = false;
  document.getElementById("token").focus();
}

// ---- sortable, filterable tables ----

function headRow(cols, sort, onSort) {
  return el("tr", null, cols.map((c) => {
    const cls = c.sort ? "sort" + (sort && sort.key === c.sort ? (sort.dir > 0 ? " asc" : " desc") : "") : null;
    return el("th", { class: cls, onclick: c.sort ? () => onSort(c.sort) : null, dataset: c.sort ? { sort: c.sort } : null },
      t(c.label));
  }));
}

function simpleTable(cols, rows, cellsOf) {
  return el("table", null, el("thead", null, headRow(cols)), el("tbody", null, rows.map((r) => el("tr", null, cellsOf(r)))));
}

// ---- overview: channels, stations, alarms ----

const CHANNEL_COLS = [
  { label: "col.number" }, { label: "col.name" }, { label: "col.state" }, { label: "col.type" },
  { label: "col.port" }, { label: "col.own" }, { label: "col.beam" }, { label: "col.lastReport" },
  { label: "col.msgHour" }, { label: "col.sendInterval" }, { label: "col.sendList" },
];

function channelCells(c) {
  const st = stateCell(c.state);
  if (c.reason) append(st, [" ", el("span", { class: "muted" }, "(" + c.reason + ")")]);
  return [
    el("td", { class: "num" }, c.number), el("td", null, c.name), st, el("td", { class: "num" }, c.type),
    el("td", null, c.port), el("td", null, c.own_address), el("td", null, c.beam),
    el("td", null, localText(c.last_report)), el("td", { class: "num" }, c.messages_last_hour),
    el("td", { class: "num" }, c.send_interval_s), el("td", { class: "num" }, c.send_list_length),
  ];
}

const STATION_COLS = [
  { label: "col.number", sort: "number" }, { label: "col.name", sort: "name" }, { label: "col.channel", sort: "channel" },
  { label: "col.lastHeard", sort: "heard" }, { label: "col.ago", sort: "heard" }, { label: "col.values" },
  { label: "col.battery", sort: "battery" }, { label: "col.alarm", sort: "alarm" },
];

const SEVERITY = { critical: 3, silent: 2, warning: 1, ok: 0, "": -1 };

function batteryOf(s) {
  const v = (s.values || []).find((x) => elementClass(x.element) === "voltage");
  return v ? v : null;
}

function valuesText(s) {
  return (s.values || [])
    .filter((v) => { const c = elementClass(v.element); return c !== "voltage" && c !== "status"; })
    .map((v) => elementShort(v) + " " + (v.value === "" ? "—" : v.value) + (v.unit ? " " + v.unit : ""))
    .join(" · ");
}

// A station's row: its data and filter key at once, its table row only when it is first drawn.
function stationRow(s) {
  const row = { data: s, tr: null, cells: null, key: "" };
  fillStationRow(row);
  return row;
}

function rowElement(row) {
  if (row.tr) return row.tr;
  const s = row.data;
  row.cells = {
    heard: el("td"), ago: el("td"), values: el("td"), battery: el("td", { class: "num" }), alarm: el("td"),
  };
  row.tr = el("tr", { dataset: { station: s.number } },
    el("td", { class: "num" }, el("a", { href: "#/station/" + s.number }, s.number)),
    el("td", null, el("a", { href: "#/station/" + s.number, class: "name" }, s.name)),
    el("td", { class: "num" }, s.channel), row.cells.heard, row.cells.ago, row.cells.values, row.cells.battery,
    row.cells.alarm);
  fillStationRow(row);
  return row.tr;
}

function fillStationRow(row) {
  const s = row.data;
  row.key = [s.number, s.name, s.channel, s.address, s.protocol_address, s.alarm_state && t("state." + s.alarm_state), s.alarm_state]
    .join(" ").toLowerCase();
  if (!row.cells) return;
  row.cells.heard.textContent = localText(s.last_heard);
  row.cells.ago.textContent = agoText(s.last_heard);
  row.cells.values.textContent = valuesText(s);
  row.cells.values.title = row.cells.values.textContent;
  const b = batteryOf(s);
  row.cells.battery.textContent = b && b.value !== "" ? b.value + (b.unit ? " " + b.unit : "") : "";
  row.cells.alarm.className = "state " + (s.alarm_state || "");
  row.cells.alarm.textContent = s.alarm_state ? t("state." + s.alarm_state) : "";
}

function sortValue(row, key) {
  const s = row.data;
  switch (key) {
    case "name": return s.name || "";
    case "channel": return s.channel;
    case "heard": return s.last_heard ? Date.parse(s.last_heard) : 0;
    case "battery": { const b = batteryOf(s); return b && b.value !== "" ? Number(b.value) : -Infinity; }
    case "alarm": return SEVERITY[s.alarm_state || ""];
    default: return s.number;
  }
}

function orderStations() {
  const { key, dir } = S.sort;
  const rows = [...S.stations.values()];
  const coll = new Intl.Collator(lang === "zh" ? "zh-CN" : "en", { numeric: true });
  rows.sort((a, b) => {
    const x = sortValue(a, key), y = sortValue(b, key);
    const c = typeof x === "string" ? coll.compare(x, y) : x - y;
    return (c || a.data.number - b.data.number) * dir;
  });
  S.order = rows.map((r) => r.data.number);
}

// The stations' table holds only the rows near the screen, between two spacers, so that 2,000 stations
// cost no more than the rows in sight; sorting and filtering work on the list.
const WINDOW = { rowH: 25, overscan: 30, first: -1, last: -1, version: 0, drawn: -1 };

function placeStations() {
  const f = S.filter.trim().toLowerCase();
  S.visible = S.order.filter((no) => f === "" || S.stations.get(no).key.includes(f));
  WINDOW.version++;
  const c = document.getElementById("stations-count");
  if (c) c.textContent = t("shown", S.visible.length, S.stations.size);
  drawWindow();
}

function spacer(rows) {
  const td = el("td", { colspan: STATION_COLS.length });
  td.style.height = rows * WINDOW.rowH + "px";
  td.style.padding = "0";
  td.style.border = "0";
  return el("tr", { class: "spacer" }, td);
}

function drawWindow() {
  const body = document.getElementById("stations-body");
  if (!body || !S.visible) return;
  const top = body.getBoundingClientRect().top + window.scrollY;
  const first = Math.max(0, Math.floor((window.scrollY - top) / WINDOW.rowH) - WINDOW.overscan);
  const last = Math.min(S.visible.length, first + Math.ceil(window.innerHeight / WINDOW.rowH) + 2 * WINDOW.overscan);
  if (first === WINDOW.first && last === WINDOW.last && WINDOW.drawn === WINDOW.version) return;
  WINDOW.first = first;
  WINDOW.last = last;
  WINDOW.drawn = WINDOW.version;
  const frag = document.createDocumentFragment();
  frag.appendChild(spacer(first));
  for (let i = first; i < last; i++) frag.appendChild(rowElement(S.stations.get(S.visible[i])));
  frag.appendChild(spacer(S.visible.length - last));
  body.replaceChildren(frag);
  const one = body.querySelector("tr[data-station]");
  if (one && one.offsetHeight && Math.abs(one.offsetHeight - WINDOW.rowH) > 0.5) {
    WINDOW.rowH = one.offsetHeight; // the spacers follow the rows' real height
    WINDOW.drawn = -1;
    drawWindow();
  }
}

let windowQueued = false;
function queueWindow() {
  if (windowQueued) return;
  windowQueued = true;
  requestAnimationFrame(() => { windowQueued = false; drawWindow(); });
}
window.addEventListener("scroll", queueWindow, { passive: true });
window.addEventListener("resize", queueWindow);

async function loadStations() {
  const list = await api("/api/stations?limit=10000");
  const old = S.stations;
  S.stations = new Map();
  for (const s of list) {
    const prev = old.get(s.number);
    if (prev) { prev.data = s; fillStationRow(prev); S.stations.set(s.number, prev); }
    else S.stations.set(s.number, stationRow(s));
  }
  orderStations();
  placeStations();
}

async function loadChannels() {
  S.channels = await api("/api/channels");
  const body = document.getElementById("channels-body");
  if (!body) return;
  clear(body);
  for (const c of S.channels) body.appendChild(el("tr", { dataset: { channel: c.number } }, channelCells(c)));
}

const ALARM_COLS = [
  { label: "col.raised" }, { label: "col.cleared" }, { label: "col.level" }, { label: "col.kind" },
  { label: "col.station" }, { label: "col.channel" }, { label: "col.element" }, { label: "col.value" }, { label: "col.text" },
];

function alarmCells(a) {
  const station = a.station ? el("a", { href: "#/station/" + a.station }, a.station) : "";
  return [
    el("td", null, localText(a.raised)), el("td", null, localText(a.cleared)), stateCell(a.level),
    el("td", null, t("kind." + a.kind)), el("td", { class: "num" }, station), el("td", { class: "num" }, a.channel || ""),
    el("td", null, a.element), el("td", null, a.value), el("td", { class: "wrap" }, a.text),
  ];
}

function alarmTable(id) {
  return el("table", null, el("thead", null, headRow(ALARM_COLS)), el("tbody", { id }));
}

async function loadAlarmsInto(bodyId, params) {
  const body = document.getElementById(bodyId);
  if (!body) return;
  const list = await api("/api/alarms" + query(params));
  if (!document.body.contains(body)) return;
  clear(body);
  for (const a of list) body.appendChild(el("tr", null, alarmCells(a)));
}

function renderOverview(view) {
  const filter = el("input", { type: "search", id: "stations-filter", placeholder: t("filter"), value: S.filter,
    oninput: (e) => { S.filter = e.target.value; placeStations(); } });
  append(view, [
    el("h2", null, t("channels"), el("span", { class: "tools" }, csvLink("/api/channels", {}, "channels"))),
    el("table", { id: "channels" }, el("thead", null, headRow(CHANNEL_COLS)), el("tbody", { id: "channels-body" })),
    el("h2", null, t("alarms.current"), el("span", { class: "tools" }, csvLink("/api/alarms", { state: "raised" }, "alarms"))),
    alarmTable("current-alarms"),
    el("h2", null, t("stations"), el("span", { class: "tools" }, filter, el("span", { id: "stations-count", class: "muted" }),
      csvLink("/api/stations", { limit: 10000 }, "stations"))),
    el("table", { id: "stations" },
      el("colgroup", null, ["c-no", "c-name", "c-ch", "c-heard", "c-ago", "c-values", "c-bat", "c-alarm"].map((c) => el("col", { class: c }))),
      el("thead", { id: "stations-head" }, stationHead()), el("tbody", { id: "stations-body" })),
  ]);
  S.page = { kind: "overview" };
  placeStations();
  return Promise.all([loadChannels(), loadStations(), loadAlarmsInto("current-alarms", { state: "raised" })]);
}

function stationHead() {
  return headRow(STATION_COLS, S.sort, (key) => {
    S.sort = { key, dir: S.sort.key === key ? -S.sort.dir : 1 };
    const head = document.getElementById("stations-head");
    clear(head).appendChild(stationHead());
    orderStations();
    placeStations();
  });
}

// ---- a station ----

const SL651_COMMANDS = [
  ["query-realtime", ""], ["query-period", "FROM TO ELEMENT [STEP]"], ["query-elements", "E,E,..."],
  ["query-manual", ""], ["query-picture", ""], ["query-pump", ""], ["query-status", ""], ["query-events", ""],
  ["query-clock", ""], ["set-clock", ""], ["read-config", "[ID,...]"], ["read-runtime-config", "[ID,...]"],
  ["read-version", ""],
];

const RANGES = { "6h": 6 * 3600e3, "24h": 24 * 3600e3, "7d": 7 * 86400e3, "30d": 30 * 86400e3 };

function toLocalInput(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + "T" + p(d.getHours()) + ":" + p(d.getMinutes());
}

const COMMAND_COLS = [
  { label: "col.queued" }, { label: "col.command" }, { label: "col.state" }, { label: "col.steps" }, { label: "col.reason" },
];

function commandCells(c) {
  const steps = (c.steps || []).map((s) => t("state." + s.state) + " " + localText(s.time).slice(11)).join(" → ");
  return [el("td", null, localText(c.queued_at)), el("td", null, c.text), stateCell(c.state),
    el("td", { class: "wrap" }, steps), el("td", { class: "wrap" }, c.reason || "")];
}

function putCommand(c) {
  const body = document.getElementById("commands-body");
  if (!body) return;
  const cells = commandCells(c);
  let tr = body.querySelector('tr[data-command="' + CSS.escape(String(c.id)) + '"]');
  if (tr) { clear(tr); append(tr, cells); }
  else { tr = el("tr", { dataset: { command: c.id } }, cells); body.insertBefore(tr, body.firstChild); }
}

const MESSAGE_COLS = [
  { label: "col.time" }, { label: "col.header" }, { label: "col.size" }, { label: "col.hex" }, { label: "col.decoded" },
];

function messageCells(m) {
  let decoded = m.decoded || "";
  try { if (decoded.startsWith("{")) decoded = JSON.stringify(JSON.parse(decoded)); } catch (_) { /* shown as it is */ }
  if (m.flags) decoded += (decoded ? "  " : "") + "[" + m.flags + "]";
  return [el("td", null, localText(m.received)), el("td", null, m.header), el("td", { class: "num" }, m.size),
    el("td", { class: "wrap hex" }, m.bytes), el("td", { class: "wrap" }, decoded)];
}

function putMessage(m) {
  const body = document.getElementById("messages-body");
  if (!body) return;
  body.insertBefore(el("tr", { dataset: { message: m.id } }, messageCells(m)), body.firstChild);
  while (body.rows.length > 50) body.deleteRow(body.rows.length - 1);
}

async function renderStation(view, no) {
  const s = await api("/api/stations/" + no);
  S.page = { kind: "station", no, charts: new Map(), range: null };
  const rangeSel = el("select", { id: "range" }, Object.keys(RANGES).map((k) => el("option", { value: k, selected: k === "24h" }, t("range." + k))));
  const now = Date.now();
  const fromIn = el("input", { type: "datetime-local", id: "range-from", value: toLocalInput(now - RANGES["24h"]) });
  const toIn = el("input", { type: "datetime-local", id: "range-to", value: toLocalInput(now) });
  rangeSel.addEventListener("change", () => {
    const n = Date.now();
    fromIn.value = toLocalInput(n - RANGES[rangeSel.value]);
    toIn.value = toLocalInput(n);
    showCharts(s, Date.parse(fromIn.value), null);
  });
  const showBtn = el("button", { type: "button", onclick: () => showCharts(s, Date.parse(fromIn.value), Date.parse(toIn.value)) }, t("show"));

  const cmdSel = el("select", { id: "command-name" }, el("option", { value: "" }, t("command.free")),
    (s.protocol || "").toUpperCase() === "SL651" ? SL651_COMMANDS.map(([n, hint]) => el("option", { value: n, dataset: { hint } }, n)) : []);
  const cmdArgs = el("input", { type: "text", id: "command-text", placeholder: t("command.free") });
  cmdSel.addEventListener("change", () => {
    const o = cmdSel.selectedOptions[0];
    cmdArgs.placeholder = o && o.value ? o.dataset.hint || "" : t("command.free");
  });
  const cmdNote = el("span", { id: "command-note", class: "muted" });
  const form = el("form", { class: "command", id: "command-form" }, cmdSel, cmdArgs, el("button", { type: "submit" }, t("send")), cmdNote);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const text = [cmdSel.value, cmdArgs.value.trim()].filter((x) => x).join(" ");
    if (text) sendCommand(no, text);
  });

  append(view, [
    el("p", null, el("a", { href: "#/" }, t("back"))),
    el("h2", null, el("span", { id: "station-name" }, s.name), el("span", { class: "muted" }, t("station", s.number)),
      el("span", { id: "station-state", class: "state " + (s.alarm_state || "") }, s.alarm_state ? t("state." + s.alarm_state) : "")),
    el("div", { class: "facts" },
      el("span", null, t("col.channel")), el("span", null, s.channel),
      el("span", null, t("fact.address")), el("span", null, s.address),
      el("span", null, t("fact.protocol")), el("span", null, s.protocol),
      el("span", null, t("fact.protocolAddress")), el("span", null, s.protocol_address),
      el("span", null, t("fact.interval")), el("span", null, s.report_interval_s || ""),
      el("span", null, t("col.lastHeard")), el("span", { id: "station-heard" }, localText(s.last_heard) + " (" + agoText(s.last_heard) + ")")),
    el("div", { id: "clock-offer" }),
    el("h2", null, t("alarms.current")), alarmTable("station-alarms"),
    el("h2", null, t("charts"), el("span", { class: "tools" }, t("range"), rangeSel, t("from"), fromIn, t("to"), toIn, showBtn,
      el("span", { id: "values-csv" }))),
    el("div", { class: "charts", id: "charts" }),
    el("h2", null, t("commands"), el("span", { class: "tools" }, csvLink("/api/commands", { station: no }, "commands-" + no))),
    form,
    el("table", null, el("thead", null, headRow(COMMAND_COLS)), el("tbody", { id: "commands-body" })),
    el("h2", null, t("messages"), el("span", { class: "tools" }, csvLink("/api/messages", { station: no }, "messages-" + no))),
    el("div", { class: "scroll" }, el("table", null, el("thead", null, headRow(MESSAGE_COLS)), el("tbody", { id: "messages-body" }))),
  ]);

  const loads = [
    showCharts(s, now - RANGES["24h"], null),
    api("/api/messages" + query({ station: no, limit: 50 })).then((list) => { for (const m of list.reverse()) putMessage(m); }),
    api("/api/commands" + query({ station: no, limit: 50 })).then((list) => { for (const c of list.reverse()) putCommand(c); }),
    loadStationAlarms(no),
  ];
  return Promise.all(loads);
}

async function loadStationAlarms(no) {
  const list = await api("/api/alarms" + query({ station: no, state: "raised" }));
  const body = document.getElementById("station-alarms");
  if (!body) return;
  clear(body);
  for (const a of list) body.appendChild(el("tr", null, alarmCells(a)));
  const offer = clear(document.getElementById("clock-offer"));
  const clock = list.find((a) => a.kind === "clock");
  if (clock) {
    offer.appendChild(el("div", { class: "offer" }, t("clock.offer"), " ", clock.text, " ",
      el("button", { type: "button", id: "set-clock", onclick: () => sendCommand(no, "set-clock") }, t("clock.set"))));
  }
}

async function sendCommand(no, text) {
  const note = document.getElementById("command-note");
  try {
    const r = await api("/api/commands", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ station: no, text }),
    });
    if (note) note.textContent = t("command.sent", text);
    putCommand({ id: r.id, text, state: r.state || "queued", queued_at: isoParam(), steps: [] });
    followCommand(r.id);
  } catch (e) {
    if (note) note.textContent = t("err.http", e.message);
  }
}

// The event stream brings command states; this follows one command too when the stream is not connected.
async function followCommand(id) {
  for (let i = 0; i < 60; i++) {
    await new Promise((r) => setTimeout(r, 1000));
    if (!document.getElementById("commands-body")) return;
    if (S.live && i > 2) continue;
    try {
      const c = await api("/api/commands/" + encodeURIComponent(id));
      putCommand(c);
      if (["written", "answered", "failed", "dropped"].includes(c.state) && i > 0) return;
    } catch (_) { return; }
  }
}

function chartOpts(label, cls, unit, width) {
  const bars = cls === "rain";
  const stroke = bars ? "#1565c0" : cls === "voltage" ? "#b26a00" : "#2e7d32";
  return {
    width, height: 220,
    series: [{}, {
      label: label + (unit ? " (" + unit + ")" : ""), stroke, width: bars ? 1 : 1.5,
      fill: bars ? "rgba(21,101,192,0.45)" : undefined,
      paths: bars ? uPlot.paths.bars({ size: [0.8, 12] }) : undefined,
      points: { show: false },
    }],
    scales: { x: { time: true } },
    axes: [{}, { size: 64 }],
    legend: { live: true },
  };
}

async function fetchValues(no, element, fromMs, toMs) {
  const list = await api("/api/stations/" + no + "/values" + query({
    element, from: isoParam(fromMs), to: toMs ? isoParam(toMs) : "", limit: 10000,
  }));
  const xs = [], ys = [];
  for (let i = list.length - 1; i >= 0; i--) {
    const v = list[i];
    if (v.value === "") continue;
    const x = Date.parse(v.observed) / 1000, y = Number(v.value);
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    if (xs.length && x < xs[xs.length - 1]) { // stored out of order: keep the chart's time order
      let j = xs.length;
      while (j > 0 && xs[j - 1] > x) j--;
      xs.splice(j, 0, x); ys.splice(j, 0, y);
    } else { xs.push(x); ys.push(y); }
  }
  return { xs, ys, unit: list.length ? list[0].unit : "", name: list.length ? list[0].element_name : "" };
}

async function showCharts(s, fromMs, toMs) {
  const box = document.getElementById("charts");
  if (!box || !S.page || S.page.kind !== "station") return;
  for (const c of S.page.charts.values()) c.plot.destroy();
  S.page.charts = new Map();
  S.page.range = { fromMs, toMs };
  clear(box);
  const csvBox = document.getElementById("values-csv");
  clear(csvBox).appendChild(csvLink("/api/stations/" + s.number + "/values",
    { from: isoParam(fromMs), to: toMs ? isoParam(toMs) : "", limit: 10000 }, "values-" + s.number));
  const elements = (s.values || []).filter((v) => elementClass(v.element) !== "status");
  const data = await Promise.all(elements.map((v) => fetchValues(s.number, v.element, fromMs, toMs)));
  if (!S.page || S.page.kind !== "station" || S.page.range.fromMs !== fromMs) return;
  elements.forEach((v, i) => {
    const d = data[i];
    const cls = elementClass(v.element);
    const holder = el("div", { class: "chart", dataset: { element: v.element, count: d.xs.length } },
      el("h3", null, elementLabel(v)));
    box.appendChild(holder);
    const width = Math.max(300, holder.clientWidth - 12);
    const plot = new uPlot(chartOpts(elementShort(v), cls, d.unit || v.unit, width), [d.xs, d.ys], holder);
    S.page.charts.set(v.element, { plot, xs: d.xs, ys: d.ys, holder });
  });
}

function addPoint(v) {
  const c = S.page && S.page.charts && S.page.charts.get(v.element);
  if (!c || S.page.range.toMs || v.value === "") return;
  const x = Date.parse(v.observed) / 1000, y = Number(v.value);
  if (!Number.isFinite(x) || !Number.isFinite(y)) return;
  if (c.xs.length && x <= c.xs[c.xs.length - 1]) return;
  c.xs.push(x); c.ys.push(y);
  c.holder.dataset.count = c.xs.length;
  c.plot.setData([c.xs, c.ys]);
}

// ---- events and alarms ----

const EVENT_COLS = [{ label: "col.time" }, { label: "col.channel" }, { label: "col.kind" }, { label: "col.text" }];

function eventCells(e) {
  return [el("td", null, localText(e.time)), el("td", { class: "num" }, e.channel || ""), el("td", null, e.kind),
    el("td", { class: "wrap" }, e.text)];
}

async function renderEvents(view) {
  S.page = { kind: "events" };
  append(view, [
    el("h2", null, t("alarms.history"), el("span", { class: "tools" }, csvLink("/api/alarms", { limit: 1000 }, "alarms"))),
    el("div", { class: "scroll" }, alarmTable("alarm-history")),
    el("h2", null, t("events"), el("span", { class: "tools" }, csvLink("/api/channel_events", { limit: 1000 }, "events"))),
    el("div", { class: "scroll" }, el("table", null, el("thead", null, headRow(EVENT_COLS)), el("tbody", { id: "events-body" }))),
  ]);
  const events = api("/api/channel_events?limit=200").then((list) => {
    const body = document.getElementById("events-body");
    if (body) for (const e of list) body.appendChild(el("tr", null, eventCells(e)));
  });
  return Promise.all([events, loadAlarmsInto("alarm-history", { limit: 200 })]);
}

// ---- rainfall ----

async function renderRain(view) {
  S.page = { kind: "rain" };
  const period = el("select", { id: "rain-period" }, el("option", { value: "hourly" }, t("rain.hourly")),
    el("option", { value: "daily" }, t("rain.daily", "")));
  const now = Date.now();
  const fromIn = el("input", { type: "datetime-local", id: "rain-from", value: toLocalInput(now - 24 * 3600e3) });
  const toIn = el("input", { type: "datetime-local", id: "rain-to", value: toLocalInput(now) });
  const box = el("div", { id: "rain-table" });
  const csv = el("span");
  period.addEventListener("change", () => {
    fromIn.value = toLocalInput(Date.now() - (period.value === "daily" ? 7 * 86400e3 : 24 * 3600e3));
    load();
  });
  const load = async () => {
    const params = { period: period.value, from: isoParam(Date.parse(fromIn.value)), to: isoParam(Date.parse(toIn.value)) };
    clear(csv).appendChild(csvLink("/api/rain", params, "rain-" + period.value));
    const list = await api("/api/rain" + query(params));
    clear(box).appendChild(rainTable(list, period.value));
  };
  append(view, [
    el("h2", null, t("nav.rain"), el("span", { class: "tools" }, period, t("from"), fromIn, t("to"), toIn,
      el("button", { type: "button", onclick: load }, t("show")), csv)),
    box,
  ]);
  return load();
}

function rainTable(list, period) {
  const periods = [...new Set(list.map((r) => r.from))].sort();
  const byStation = new Map();
  for (const r of list) {
    const k = r.station || 0;
    if (!byStation.has(k)) byStation.set(k, { name: r.name || "", cells: new Map(), total: 0 });
    const s = byStation.get(k);
    s.cells.set(r.from, r.mm);
    s.total += r.mm;
  }
  const label = (iso) => (period === "daily" ? localText(iso).slice(0, 10) : localText(iso).slice(5, 16));
  const rows = [...byStation.entries()].sort((a, b) => (a[0] || 1e9) - (b[0] || 1e9));
  return el("table", { class: "rain" },
    el("thead", null, el("tr", null, el("th", null, t("col.station")), el("th", null, t("col.name")),
      periods.map((p) => el("th", { class: "num" }, label(p))), el("th", { class: "num" }, t("col.total")))),
    el("tbody", null, rows.map(([no, s]) => el("tr", { dataset: { station: no } },
      el("td", { class: "num" }, no ? el("a", { href: "#/station/" + no }, no) : ""),
      el("td", null, no ? s.name : t("col.network")),
      periods.map((p) => el("td", { class: "num" }, s.cells.has(p) ? s.cells.get(p).toFixed(1) : "")),
      el("td", { class: "num" }, s.total.toFixed(1))))));
}

// ---- live updates ----

function setLive(on) {
  S.live = on;
  const e = document.getElementById("live");
  e.className = "live " + (on ? "on" : "off");
  e.dataset.i18n = on ? "live.on" : "live.off";
  e.textContent = t(e.dataset.i18n);
}

let alarmRefresh = null;
function refreshAfterAlarm() {
  if (alarmRefresh) return;
  alarmRefresh = setTimeout(() => {
    alarmRefresh = null;
    const p = S.page || {};
    if (p.kind === "overview") { loadStations().catch(() => {}); loadAlarmsInto("current-alarms", { state: "raised" }).catch(() => {}); }
    if (p.kind === "station") {
      loadStationAlarms(p.no).catch(() => {});
      api("/api/stations/" + p.no).then((s) => {
        const e = document.getElementById("station-state");
        if (e) { e.className = "state " + (s.alarm_state || ""); e.textContent = s.alarm_state ? t("state." + s.alarm_state) : ""; }
      }).catch(() => {});
    }
    if (p.kind === "events") loadAlarmsInto("alarm-history", { limit: 200 }).catch(() => {});
  }, 300);
}

function onLive(kind, obj) {
  const p = S.page || {};
  if (kind === "message" && obj.station) {
    const row = S.stations.get(obj.station);
    if (row) { row.data.last_heard = obj.received; fillStationRow(row); }
    if (p.kind === "station" && p.no === obj.station) {
      putMessage(obj);
      const h = document.getElementById("station-heard");
      if (h) h.textContent = localText(obj.received) + " (" + agoText(obj.received) + ")";
    }
  } else if (kind === "value" && obj.station) {
    const row = S.stations.get(obj.station);
    if (row) {
      const vals = row.data.values || (row.data.values = []);
      const i = vals.findIndex((v) => v.element === obj.element);
      const v = { element: obj.element, element_name: obj.element_name, value: obj.value, unit: obj.unit, observed: obj.observed, received: obj.received };
      if (i < 0) vals.push(v);
      else if (!vals[i].observed || Date.parse(vals[i].observed) <= Date.parse(obj.observed)) vals[i] = v;
      fillStationRow(row);
    }
    if (p.kind === "station" && p.no === obj.station) addPoint(obj);
  } else if (kind === "command") {
    if (p.kind === "station" && p.no === obj.station) putCommand(obj);
  } else if (kind === "event") {
    const body = document.getElementById("events-body");
    if (body) body.insertBefore(el("tr", null, eventCells(obj)), body.firstChild);
  } else if (kind === "alarm") {
    refreshAfterAlarm();
  }
}

function parseFrame(frame) {
  let kind = "message", data = [], id = null;
  for (const line of frame.split("\n")) {
    if (line.startsWith(":")) continue;
    const i = line.indexOf(":");
    const field = i < 0 ? line : line.slice(0, i);
    let value = i < 0 ? "" : line.slice(i + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") kind = value;
    else if (field === "data") data.push(value);
    else if (field === "id") id = value;
  }
  if (id !== null) S.lastEventId = id;
  if (!data.length) return;
  try { onLive(kind, JSON.parse(data.join("\n"))); } catch (_) { /* a frame we do not know */ }
}

// The stream is read with fetch() so that the token travels in the Authorization header, never in a URL.
async function follow() {
  for (;;) {
    try {
      const headers = authHeaders({ Accept: "text/event-stream" });
      if (S.lastEventId) headers["Last-Event-ID"] = S.lastEventId;
      const res = await fetch("/api/events", { headers, cache: "no-store" });
      if (res.status === 401) { askToken(); setLive(false); await waitForToken(); continue; }
      if (!res.ok || !res.body) throw new Error(String(res.status));
      setLive(true);
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let buf = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += dec.decode(value, { stream: true }).replace(/\r\n?/g, "\n");
        let k;
        while ((k = buf.indexOf("\n\n")) >= 0) {
          parseFrame(buf.slice(0, k));
          buf = buf.slice(k + 2);
        }
      }
    } catch (_) { /* reconnect below */ }
    setLive(false);
    await new Promise((r) => setTimeout(r, 2000));
  }
}

let tokenWaiters = [];
function waitForToken() { return new Promise((r) => tokenWaiters.push(r)); }

// ---- routing ----

async function route() {
  const view = clear(document.getElementById("view"));
  showError("");
  if (S.page && S.page.charts) for (const c of S.page.charts.values()) c.plot.destroy();
  S.page = null;
  const h = location.hash || "#/";
  let m;
  try {
    if ((m = h.match(/^#\/station\/(\d+)$/))) await renderStation(view, Number(m[1]));
    else if (h === "#/events") await renderEvents(view);
    else if (h === "#/rain") await renderRain(view);
    else await renderOverview(view);
    document.body.dataset.loaded = h;
  } catch (e) {
    if (!(e instanceof HttpError && e.status === 401)) showError(t("err.http", e.message));
  }
}

function start() {
  const langBtn = document.getElementById("lang");
  const texts = () => { applyTexts(); langBtn.textContent = t("lang"); };
  langBtn.addEventListener("click", () => { setLang(lang === "zh" ? "en" : "zh"); texts(); route(); });
  texts();
  document.getElementById("token-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    S.token = document.getElementById("token").value.trim();
    sessionStorage.setItem("token", S.token);
    document.getElementById("token-form").hidden = true;
    const w = tokenWaiters; tokenWaiters = [];
    for (const r of w) r();
    route();
  });
  window.addEventListener("hashchange", route);
  setInterval(() => {
    for (const row of S.stations.values()) if (row.cells) row.cells.ago.textContent = agoText(row.data.last_heard);
    if (S.page && S.page.kind === "overview") loadChannels().catch(() => {});
  }, 10000);
  route();
  follow();
}

start();
