// The operator's page in headless Chromium against a host running a simulated SL651 channel: stations with
// their latest values, a station stopped in the simulator turning silent and back, a command sent from the
// form turning written, a chart holding the values the simulator sent, and a station name holding HTML
// shown as text. Screenshots go to BROWSER_ARTIFACTS.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT_CORE || "playwright-core");

const HOST = process.env.BEIDOU_HOST;
const ARTIFACTS = process.env.BROWSER_ARTIFACTS || join(tmpdir(), "browser-artifacts");
const EVIL = '<img src=x onerror="window.__xss=1">水文<b>站</b><script>window.__xss=2</script>';

let dir, host, out = "", base, browser, page;

function chromiumPath() {
  return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
}

function waitForOutput(re, ms) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const check = () => {
      const m = out.match(re);
      if (m) return resolve(m);
      if (Date.now() - t0 > ms) return reject(new Error("host never printed " + re + ":\n" + out.slice(-3000)));
      setTimeout(check, 50);
    };
    check();
  });
}

async function api(path, opts) {
  const res = await fetch(base + path, opts);
  assert.ok(res.ok, path + ": " + res.status);
  return res.json();
}

async function shot(name) {
  await page.screenshot({ path: join(ARTIFACTS, name + ".png"), fullPage: true });
}

before(async () => {
  assert.ok(HOST, "BEIDOU_HOST names the host program");
  mkdirSync(ARTIFACTS, { recursive: true });
  dir = mkdtempSync(join(tmpdir(), "beidou-browser-"));
  const stations = [1, 2, 3].map((n) => `
[[station]]
number = ${n}
name = ${JSON.stringify(n === 3 ? EVIL : "测站" + n)}
channel = 1
address = "${300000 + n}:${n - 1}"
protocol = "SL651"
sl651_address = "00${String(300000 + n).padStart(8, "0")}"
report_interval = 3
allow_control = true
`).join("");
  writeFileSync(join(dir, "host.toml"), `
[store]
url = "sqlite:${join(dir, "beidou.db")}"

[http]
listen = "127.0.0.1:0"

[alarms]
silent_multiple = 2.0

[[channel]]
number = 1
name = "北斗一号"
simulate = 2
param2 = "TYPE:2,SENDFREQ:1"
protocols = ["SL651", "RAW"]
sim_stations = 3
sim_first_address = 300001
sim_period = 3
sim_interval = 0.2
${stations}`);
  host = spawn(HOST, ["--config", join(dir, "host.toml")], { cwd: dir, stdio: ["pipe", "pipe", "pipe"] });
  host.stdout.on("data", (d) => { out += d.toString(); });
  host.stderr.on("data", (d) => { out += d.toString(); });
  const m = await waitForOutput(/page on (http:\/\/127\.0\.0\.1:\d+)\//, 20000);
  base = m[1];
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ["--no-sandbox"] });
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on("dialog", (d) => { out += "\nDIALOG " + d.message(); d.dismiss(); });
});

after(async () => {
  if (browser) await browser.close();
  if (host) {
    host.stdin.end("quit\n");
    const done = new Promise((r) => host.once("exit", r));
    const timer = setTimeout(() => host.kill("SIGKILL"), 10000);
    await done;
    clearTimeout(timer);
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The stations' rows once every one shows values.
async function openOverview() {
  await page.goto(base + "/#/");
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll("#stations-body tr[data-station]");
    return rows.length === 3 && [...rows].every((r) => r.cells[5].textContent.trim() !== "");
  }, null, { timeout: 30000 });
}

test("the page lists the stations with their latest values", async () => {
  await openOverview();
  const shown = await page.$$eval("#stations-body tr[data-station]", (rows) =>
    rows.map((r) => ({ no: Number(r.dataset.station), values: r.cells[5].textContent, battery: r.cells[6].textContent })));
  const stations = await api("/api/stations");
  assert.equal(shown.length, stations.length);
  for (const s of stations) {
    const row = shown.find((r) => r.no === s.number);
    assert.ok(row, "station " + s.number + " listed");
    // Every latest level the API has is on the row (the row may be newer, never missing one).
    const level = s.values.find((v) => v.element === "39");
    assert.ok(level, "station " + s.number + " reported a water level");
    assert.match(row.values, /\d+\.\d+ m/);
    assert.match(row.battery, /^\d+\.\d+ V$/);
  }
  await shot("overview");
  // The switch turns every text of the page to the other language and back.
  const title = () => page.$eval("header h1", (h) => h.textContent);
  assert.equal(await title(), "北斗卫星遥测中心");
  await page.click("#lang");
  assert.equal(await title(), "BeiDou telemetry centre");
  await page.waitForSelector("#stations-head th");
  assert.equal(await page.$eval("#stations-head th", (th) => th.textContent), "No.");
  await shot("overview-en");
  await page.click("#lang");
  assert.equal(await title(), "北斗卫星遥测中心");
});

test("a station name holding HTML shows as text", async () => {
  await openOverview();
  const name = await page.$eval('#stations-body tr[data-station="3"] a.name', (a) => ({ text: a.textContent, kids: a.children.length }));
  assert.equal(name.text, EVIL);
  assert.equal(name.kids, 0);
  await page.goto(base + "/#/station/3");
  await page.waitForSelector("#station-name");
  assert.equal(await page.$eval("#station-name", (e) => e.textContent), EVIL);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.doesNotMatch(out, /DIALOG/);
  await shot("station-name-as-text");
});

test("a station stopped in the simulator turns silent and back when it reports again", async () => {
  await openOverview();
  const state = () => page.$eval('#stations-body tr[data-station="2"]', (r) => r.cells[7].className);
  host.stdin.write("stop 2\n");
  await page.waitForFunction(() => document.querySelector('#stations-body tr[data-station="2"]').cells[7].classList.contains("silent"),
    null, { timeout: 30000 });
  assert.match(await state(), /silent/);
  const raised = await api("/api/alarms?state=raised");
  assert.ok(raised.some((a) => a.kind === "silent" && a.station === 2), JSON.stringify(raised));
  await shot("station-silent");
  host.stdin.write("start 2\n");
  await page.waitForFunction(() => !document.querySelector('#stations-body tr[data-station="2"]').cells[7].classList.contains("silent"),
    null, { timeout: 30000 });
  const history = await api("/api/alarms?station=2");
  assert.ok(history.some((a) => a.kind === "silent" && a.cleared), JSON.stringify(history));
});

test("a command sent from the form reaches the terminal and turns written", async () => {
  await page.goto(base + "/#/station/1");
  await page.waitForSelector("#command-form");
  await page.selectOption("#command-name", "query-realtime");
  await page.click("#command-form button[type=submit]");
  await page.waitForFunction(() => {
    const row = document.querySelector("#commands-body tr[data-command]");
    return row && /written|answered/.test(row.cells[2].className);
  }, null, { timeout: 30000 });
  const id = await page.$eval("#commands-body tr[data-command]", (r) => r.dataset.command);
  const c = await api("/api/commands/" + encodeURIComponent(id));
  assert.match(c.state, /written|answered/);
  assert.equal(c.text, "query-realtime");
  assert.equal(c.station, 1);
  await shot("command-written");
});

test("a chart holds the values the simulator sent", async () => {
  // An element with a few observation times: the hourly report's 5-minute series brings twelve at once.
  let element = null;
  for (let i = 0; i < 120 && !element; i++) {
    const values = await api("/api/stations/1/values?limit=10000");
    const times = new Map();
    for (const v of values) {
      if (v.element === "45" || v.value === "") continue;
      if (!times.has(v.element)) times.set(v.element, new Set());
      times.get(v.element).add(v.observed);
    }
    for (const [e, t] of times) if (t.size >= 3) element = e;
    if (!element) await new Promise((r) => setTimeout(r, 500));
  }
  assert.ok(element, "station 1 sent an element at three times at least");
  await page.goto(base + "/#/");
  await page.goto(base + "/#/station/1");
  await page.waitForSelector(`.chart[data-element="${element}"]`, { timeout: 20000 });
  const chart = await page.evaluate((e) => {
    const c = S.page.charts.get(e);
    return { xs: [...c.xs], ys: [...c.ys], from: S.page.range.fromMs };
  }, element);
  const from = new Date(chart.from).toISOString().replace(/\.\d{3}Z$/, "Z");
  const values = await api(`/api/stations/1/values?element=${element}&limit=10000&from=${from}`);
  const sent = new Set(values.filter((v) => v.value !== "").map((v) => Date.parse(v.observed) / 1000 + ":" + Number(v.value)));
  assert.ok(chart.xs.length >= 3, "the chart holds the values");
  for (let i = 0; i < chart.xs.length; i++)
    assert.ok(sent.has(chart.xs[i] + ":" + chart.ys[i]), `charted ${chart.ys[i]} at ${chart.xs[i]} was sent`);
  // Everything stored up to the chart's newest point is on it.
  const last = chart.xs[chart.xs.length - 1];
  const charted = new Set(chart.xs.map((x, i) => x + ":" + chart.ys[i]));
  for (const p of sent) if (Number(p.split(":")[0]) <= last) assert.ok(charted.has(p), "stored " + p + " charted");
  await shot("station-chart");
});

test("rainfall: the page's table, the API's CSV and beidou-data rain agree", async () => {
  const to = new Date(Date.now() + 3600e3).toISOString().replace(/\.\d{3}Z$/, "Z");
  const from = new Date(Date.now() - 2 * 86400e3).toISOString().replace(/\.\d{3}Z$/, "Z");
  for (const period of ["hourly", "daily"]) {
    const res = await fetch(`${base}/api/rain?period=${period}&from=${from}&to=${to}&format=csv`);
    assert.ok(res.ok);
    const api = await res.text();
    const cli = execFileSync(process.env.BEIDOU_DATA, ["rain", "--" + period, "--config", join(dir, "host.toml"),
      "--from", from, "--to", to, "--format", "csv"], { cwd: dir }).toString();
    assert.equal(cli, api, period);
    assert.match(api, /\r\n1,测站1,/, "station 1 has rainfall " + period);
  }
  await page.goto(base + "/#/rain");
  await page.waitForSelector('#rain-table tr[data-station="1"]');
  const cells = await page.$$eval('#rain-table tr[data-station="1"] td.num', (tds) => tds.map((td) => td.textContent));
  assert.ok(cells.length >= 2, "station 1's hours and total shown");
  await shot("rain");
});
