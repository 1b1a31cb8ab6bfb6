#!/usr/bin/env node
// Opens every screen of the web app at 1366×768 in headless Chromium against a local node
// and saves one PNG per screen, runs axe-core on each, and measures the first load.
//
//   node web/scripts/screenshots.mjs <quorvane binary> [out dir] [--idle SECONDS]
//
// The node, a bootnode for it and the browser run in a network namespace of their own
// with only a loopback interface (unshare --net; needs root), so nothing leaves the
// machine. Writes <out>/<screen>.png, <out>/axe.json and <out>/measures.json.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, "..");
const args = process.argv.slice(2);
const idleAt = args.indexOf("--idle");
const idleSeconds = idleAt >= 0 ? Number(args[idleAt + 1]) : 0;
const positional = args.filter((a, i) => !(idleAt >= 0 && (i === idleAt || i === idleAt + 1)));
const bin = positional[0] ? resolve(positional[0]) : "";
const outDir = resolve(positional[1] ?? join(webDir, "..", "build", "dev", "screenshots"));
if (!bin || !existsSync(bin)) {
  console.error("usage: screenshots.mjs <quorvane binary> [out dir] [--idle SECONDS]");
  process.exit(2);
}

// Into a namespace with loopback only, once.
if (process.env.QV_SHOTS_PRIVATE_NET !== "1") {
  const r = spawnSync(
    "unshare",
    ["--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", process.execPath, fileURLToPath(import.meta.url), ...args],
    { stdio: "inherit", env: { ...process.env, QV_SHOTS_PRIVATE_NET: "1" } },
  );
  process.exit(r.status ?? 1);
}

const { chromium } = await import("playwright-core");
const axePath = join(webDir, "node_modules", "axe-core", "axe.min.js");
const scratch = mkdtempSync(join(tmpdir(), "qv-shots-"));
const procs = [];

function startNode(name, extraArgs, env) {
  const base = join(scratch, name);
  mkdirSync(base, { recursive: true });
  const p = spawn(bin, ["-datadir", base, "-proxy", "0", "-no-webview", ...extraArgs], {
    env: {
      ...process.env,
      QUORVANE_NAT_PORT_MAPPING: "false",
      QUORVANE_TEST_REACHABILITY: "1",
      QUORVANE_INSTANCE_NAME: `shots-${name}`,
      QUORVANE_NETWORK: join(scratch, "no-network.json"),
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = [];
  const waiters = [];
  const feed = (chunk) => {
    for (const l of chunk.toString().split("\n")) {
      if (!l) continue;
      lines.push(l);
      for (const w of [...waiters]) if (w.re.test(l)) w.done(l);
    }
  };
  p.stdout.on("data", feed);
  p.stderr.on("data", feed);
  const node = {
    proc: p,
    lines,
    wait(re, ms = 60000) {
      const hit = lines.find((l) => re.test(l));
      if (hit) return Promise.resolve(hit);
      return new Promise((res, rej) => {
        const w = { re, done: (l) => (clearTimeout(t), waiters.splice(waiters.indexOf(w), 1), res(l)) };
        const t = setTimeout(() => rej(new Error(`${name}: no line ${re} within ${ms} ms\n${lines.slice(-30).join("\n")}`)), ms);
        waiters.push(w);
      });
    },
    async stop() {
      if (p.exitCode !== null) return;
      p.kill("SIGTERM");
      await new Promise((r) => {
        const t = setTimeout(() => (p.kill("SIGKILL"), r()), 10000);
        p.on("exit", () => (clearTimeout(t), r()));
      });
    },
  };
  procs.push(node);
  return node;
}

const peerIdOf = async (n) => (await n.wait(/Peer ID: \S+/)).match(/Peer ID: (\S+)/)[1];

function cpuTicks(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8");
  const rest = f.slice(f.lastIndexOf(")") + 2).split(" ");
  return Number(rest[11]) + Number(rest[12]);
}

let browser;
let failed = false;
try {
  writeFileSync(join(scratch, "no-network.json"), "{}\n");
  mkdirSync(outDir, { recursive: true });
  const boot = startNode("boot", ["-listenport", "4101", "-bnode"], {});
  const bootId = await peerIdOf(boot);
  await boot.wait(/Bootnode running/);
  const bootstrap = ["-listenport", "4102", "-bootstrap", `/ip4/127.0.0.1/tcp/4101/p2p/${bootId}`];

  // First start only to learn the node's identity, so the second can run as the administrator.
  let node = startNode("node", bootstrap, {});
  const nodeId = await peerIdOf(node);
  await node.wait(/Portal running at/);
  await node.stop();
  node = startNode("node", bootstrap, { QUORVANE_ADMIN_PEER_ID: nodeId });
  await node.wait(/Portal running at/);

  const userData = join(scratch, "chromium");
  browser = await chromium.launchPersistentContext(userData, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1366, height: 768 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = browser.pages()[0] ?? (await browser.newPage());
  const origin = "http://127.0.0.1:8080";

  // First load: navigation timing and the moment the navigation shows.
  const t0 = Date.now();
  await page.goto(origin + "/", { waitUntil: "load" });
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  const shownMs = Date.now() - t0;
  const nav = await page.evaluate(() => {
    const e = performance.getEntriesByType("navigation")[0];
    return { domInteractive: e.domInteractive, domContentLoaded: e.domContentLoadedEventEnd, load: e.loadEventEnd };
  });
  const navShownAt = await page.evaluate(() => performance.now());
  const asset = (p) => readFileSync(join(webDir, "..", "portal-build", p));
  const js = asset("static/app.js");
  const css = asset("static/style.css");
  const measures = {
    navigation: nav,
    appShownAfterMs: Math.round(navShownAt),
    wallClockToNavigationMs: shownMs,
    firstLoadBytes: { js: js.length, css: css.length, gzipJs: gzipSync(js, { level: 9 }).length, gzipCss: gzipSync(css, { level: 9 }).length },
  };

  const screens = [
    ["home", "/", async () => page.getByText("Peers online").waitFor()],
    ["messages", "/messages", null],
    [
      "messages-thread",
      `/messages/${encodeURIComponent(bootId)}`,
      async () => {
        await page.getByLabel("Message", { exact: true }).fill("Hello from the screenshot run");
        await page.getByRole("button", { name: "Send", exact: true }).click();
        await page.locator('[data-state="failed"], [data-state="sent"]').first().waitFor({ timeout: 20000 }).catch(() => undefined);
      },
    ],
    [
      "rooms",
      "/rooms",
      async () => {
        await page.getByLabel("Room name").fill("lobby");
        await page.getByRole("button", { name: "Create room" }).click();
        await page.getByRole("alert").first().waitFor({ timeout: 15000 }).catch(() => undefined);
      },
    ],
    ["calls", "/calls", null],
    ["wallet", "/wallet", null],
    ["names", "/names", null],
    [
      "websites",
      "/websites",
      async () => {
        await page.getByLabel("Site address").fill("alice.tovr");
        await page.getByRole("button", { name: "Go" }).click();
      },
    ],
    ["lan", "/lan", null],
    [
      "games",
      "/games",
      async () => {
        await page.getByLabel("Table name").fill("Friday game");
        await page.getByRole("button", { name: "Create table" }).click();
        await page.getByRole("region", { name: "Poker table" }).waitFor({ timeout: 15000 }).catch(() => undefined);
      },
    ],
    ["admin", "/admin", async () => page.getByText("Asking the bootnodes…").waitFor({ state: "detached", timeout: 30000 }).catch(() => undefined)],
    ["settings", "/settings", null],
  ];

  const axe = {};
  for (const [name, path, act] of screens) {
    await page.goto(origin + path, { waitUntil: "load" });
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    await page.waitForLoadState("networkidle", { timeout: 5000 }).catch(() => undefined);
    if (act) await act();
    await page.waitForTimeout(600);
    await page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true });
    await page.addScriptTag({ path: axePath });
    const result = await page.evaluate(async () => {
      // eslint-disable-next-line no-undef
      const r = await axe.run(document, { resultTypes: ["violations"] });
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 5) }));
    });
    axe[name] = result;
    const serious = result.filter((v) => v.impact === "serious" || v.impact === "critical");
    console.log(`${name}: ${result.length} axe findings, ${serious.length} serious${serious.length ? " — " + serious.map((v) => v.id).join(", ") : ""}`);
    if (serious.length) failed = true;
  }

  // Every control reachable by keyboard: Tab through Settings (the longest screen) and
  // check each focused control has a name.
  await page.goto(origin + "/settings", { waitUntil: "load" });
  await page.getByRole("button", { name: "Save profile" }).waitFor();
  const unnamed = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const labelled =
        el.getAttribute("aria-label") ||
        (el.id && document.querySelector(`label[for="${el.id}"]`)?.textContent) ||
        el.closest("label")?.textContent ||
        el.textContent;
      return { tag: el.tagName, name: (labelled ?? "").trim() };
    });
    if (info && !info.name) unnamed.push(info.tag);
  }
  measures.keyboardUnnamed = unnamed;

  if (idleSeconds > 0) {
    // The node's own background work first (no app open), then with the app open on Home.
    const hz = Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString().trim()) || 100;
    const sample = async () => {
      await page.waitForTimeout(3000);
      const a = cpuTicks(node.proc.pid);
      await page.waitForTimeout(idleSeconds * 1000);
      const b = cpuTicks(node.proc.pid);
      return Math.round(((b - a) / hz / idleSeconds) * 10000) / 100;
    };
    await page.goto("about:blank");
    const baseline = await sample();
    await page.goto(origin + "/", { waitUntil: "load" });
    const withApp = await sample();
    measures.idle = { seconds: idleSeconds, nodeCorePercentWithoutApp: baseline, nodeCorePercentWithApp: withApp };
  }

  writeFileSync(join(outDir, "axe.json"), JSON.stringify(axe, null, 2) + "\n");
  writeFileSync(join(outDir, "measures.json"), JSON.stringify(measures, null, 2) + "\n");
  console.log(JSON.stringify(measures, null, 2));
  console.log(`screenshots in ${outDir}`);
} catch (e) {
  console.error(e);
  failed = true;
} finally {
  await browser?.close().catch(() => undefined);
  for (const n of procs.reverse()) await n.stop();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
