// Browser benchmark of the operator's page: a store of 2,000 stations and 10 million values generated in a
// temporary folder, the API server and page over it, and headless Chromium timing the main page (every
// station row shown) and a station's 7-day charts (every chart drawn).
//   node bench/page-bench.mjs [--server build/bin/page_bench_server] [--stations 2000] [--values 10000000]
//                             [--runs 5] [--main-runs N] [--keep DIR]
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const arg = (name, def) => {
  const i = process.argv.indexOf("--" + name);
  return i > 0 ? process.argv[i + 1] : def;
};
const server = arg("server", "build/bin/page_bench_server");
const stations = Number(arg("stations", 2000));
const values = Number(arg("values", 10_000_000));
const runs = Number(arg("runs", 5));
const keep = arg("keep", "");
const mainRuns = Number(arg("main-runs", runs));

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function start(db, generate) {
  const args = ["--db", db, "--stations", String(stations), "--values", String(values)];
  if (generate) args.push("--generate");
  const p = spawn(server, args, { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    p.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (\d+)/);
      if (m) resolve({ proc: p, base: "http://127.0.0.1:" + m[1] });
    });
    p.on("exit", (code) => reject(new Error("server ended with " + code)));
  });
}

const dir = keep || mkdtempSync(join(tmpdir(), "page-bench-"));
const db = join(dir, "bench.db");
const generate = !existsSync(db);
const t0 = Date.now();
const { proc, base } = await start(db, generate);
if (generate) console.log(`generated ${stations} stations, ${values} values in ${((Date.now() - t0) / 1000).toFixed(0)} s`);

const chromiumPath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });

const mainMs = [];
for (let i = 0; i < mainRuns; i++) {
  await page.goto("about:blank");
  await page.goto(base + "/#/");
  // Every station listed (the table draws the rows in sight) and the channels shown.
  await page.waitForFunction((n) => typeof S !== "undefined" && S.visible && S.visible.length === n &&
    document.querySelectorAll("#stations-body tr[data-station]").length > 0 &&
    document.querySelectorAll("#channels-body tr").length > 0, stations, { polling: "raf", timeout: 60000 });
  // From the start of the navigation to the frame that shows them.
  mainMs.push(await page.evaluate(() => performance.now()));
}

const chartMs = [];
let charted = 0;
for (let i = 0; i < runs; i++) {
  const no = 1 + ((i * 397) % stations);
  await page.goto(base + "/#/station/" + no);
  await page.waitForSelector("#charts .chart canvas", { timeout: 60000 });
  const r = await page.evaluate(async () => {
    const sel = document.getElementById("range");
    const before = document.querySelectorAll("#charts .chart").length;
    const t = performance.now();
    sel.value = "7d";
    sel.dispatchEvent(new Event("change"));
    await new Promise((resolve) => {
      const check = () => {
        const charts = document.querySelectorAll("#charts .chart");
        if (charts.length === before && [...charts].every((c) => c.querySelector("canvas")) &&
            S.page.range && S.page.charts.size === before) resolve();
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
    let points = 0;
    for (const c of S.page.charts.values()) points += c.xs.length;
    return { ms: performance.now() - t, points, charts: before };
  });
  chartMs.push(r.ms);
  charted = r;
}

if (mainRuns) console.log(`main page, ${stations} stations: median ${median(mainMs).toFixed(0)} ms, max ${Math.max(...mainMs).toFixed(0)} ms (${runs} loads)`);
console.log("charts per run: " + chartMs.map((x) => x.toFixed(0)).join(" ") + " ms" + (mainRuns ? "; main page per load: " + mainMs.map((x) => x.toFixed(0)).join(" ") + " ms" : ""));
console.log(`station 7-day charts (${charted.charts} elements, ${charted.points} points): median ${median(chartMs).toFixed(0)} ms, ` +
  `max ${Math.max(...chartMs).toFixed(0)} ms (${runs} stations)`);

await browser.close();
proc.stdin.end();
await new Promise((r) => proc.once("exit", r));
if (!keep) rmSync(dir, { recursive: true, force: true });
