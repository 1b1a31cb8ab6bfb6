// Shared part of the browser scenarios. A scenario script runs inside one node's network
// namespace, drives the system's Chromium there against that node's portal on
// 127.0.0.1:8080 and reports on standard output, one JSON object a line, each starting
// with its "event" name. The C++ harness waits for those lines with deadlines.
//
// Command line: node <script>.mjs <profile dir> <JSON options>. The profile folder is
// fresh and belongs to the harness, which removes it.
//
// The browser is started in a process group of its own, so the harness is told its pid
// ("browser" event) to end it even when this process is killed outright.
import fs from 'node:fs';
import { chromium } from 'playwright-core';

export const portal = 'http://127.0.0.1:8080';

export function emit(event, fields = {}) {
  process.stdout.write(JSON.stringify({ event, ...fields }) + '\n');
}

export function options() {
  return JSON.parse(process.argv[3] || '{}');
}

// The pids of this process's children whose command is Chromium.
function browserPids() {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== process.pid) continue;
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      if (cmd.includes('chrom')) out.push(Number(entry));
    } catch {
      // the process ended while it was being read
    }
  }
  return out;
}

const baseArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// Starts Chromium headless on a fresh profile; `extraArgs` are added to the fixed flags.
export async function launch(extraArgs = []) {
  const profile = process.argv[2];
  if (!profile) throw new Error('usage: <script> <profile dir> [JSON options]');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...baseArgs, ...extraArgs],
    handleSIGTERM: false,
    handleSIGINT: false,
    timeout: 60000,
  });
  for (const pid of browserPids()) emit('browser', { pid });
  const close = async () => {
    try {
      await context.close();
    } finally {
      process.exit(0);
    }
  };
  process.on('SIGTERM', close);
  process.on('SIGINT', close);
  return context;
}

// A page whose console and errors are reported (for the harness's failure output).
export async function newPage(context) {
  const page = context.pages()[0] || (await context.newPage());
  page.on('console', (m) => emit('console', { text: m.text() }));
  page.on('pageerror', (e) => emit('console', { text: `page error: ${e.message}` }));
  return page;
}

// Serves `html` at `url` by request interception, so the page has that URL's origin.
export async function serveAt(page, url, html) {
  await page.route(url, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: html }));
}

// Answers every request for "/__beacon" (on any host) with 204 and keeps its query text:
// the test pages' scripts tell what they could do there. `wait()` gives the queries once
// one has come (or after 10 s); `clear()` forgets them.
export async function collectBeacons(context) {
  const seen = [];
  await context.route('**/__beacon*', (route) => {
    seen.push(new URL(route.request().url()).search);
    return route.fulfill({ status: 204, body: '' });
  });
  return {
    seen,
    clear: () => { seen.length = 0; },
    wait: async () => {
      const end = Date.now() + 10000;
      while (!seen.length && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
      return [...seen];
    },
  };
}

// Runs in a page (give it to addInitScript, or embed its source): defines
// `window.qvPairStats(pc)`, which reads the statistics of the RTCPeerConnection `pc` and
// gives its selected candidate pair (state, both candidates' types, the local address)
// and the audio packets received.
export function definePairStats() {
  window.qvPairStats = async (pc) => {
    const s = await pc.getStats();
    let pair = null;
    let packets = 0;
    s.forEach((r) => {
      if (r.type === 'transport' && r.selectedCandidatePairId) pair = s.get(r.selectedCandidatePairId);
      if (r.type === 'inbound-rtp' && r.kind === 'audio') packets = r.packetsReceived;
    });
    const local = pair && s.get(pair.localCandidateId);
    const remote = pair && s.get(pair.remoteCandidateId);
    return {
      pairState: pair ? pair.state : '',
      local: local ? local.candidateType : '',
      remote: remote ? remote.candidateType : '',
      localAddress: local ? `${local.address}:${local.port}` : '',
      packets,
    };
  };
}

// Meeting points between scripts running in different namespaces: they share the file
// system, so one marks a point by a file in `dir` and the others wait for it. The harness
// may mark points too.
export function meetings(dir) {
  return {
    mark: (name) => fs.writeFileSync(`${dir}/${name}`, ''),
    wait: (name, ms) => until(() => fs.existsSync(`${dir}/${name}`), ms, `the meeting point "${name}"`),
  };
}

// Opens the web app at `path` (from the portal's root) and waits for its main navigation.
export async function open(page, path) {
  await page.goto(`${portal}${path}`);
  await page.getByRole('navigation', { name: 'Main' }).waitFor({ timeout: 30000 });
}

// The main navigation's link named exactly `name`.
export function navLink(page, name) {
  return page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name, exact: true });
}

// Waits for `locator` to show (or, with `state` "attached", to be in the page), reloading
// the page every `every` ms as a user waiting for news would (lists that refresh slowly
// show the change at once after a reload).
export async function showsUp(page, locator, ms, what, { state = 'visible', every = 4000 } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      await locator.first().waitFor({ state, timeout: every });
      return;
    } catch {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await page.reload();
    }
  }
}

// Waits until `cond(note)` (async) is truthy, polling every 100 ms; throws with `what` past
// `ms`, and with the last thing `cond` passed to `note` (what it saw).
export async function until(cond, ms, what) {
  const end = Date.now() + ms;
  let seen;
  const note = (v) => { seen = v; };
  for (;;) {
    const v = await cond(note);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last seen: ${JSON.stringify(seen)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Runs `body(context)`, then reports "done"; any failure is reported as "error" and ends
// the process with status 1. With `hold`, the browser stays open after "done" until the
// harness ends the process (SIGTERM), or `hold` milliseconds have passed.
export async function run(body, { extraArgs = [], hold = 0 } = {}) {
  let context;
  try {
    context = await launch(extraArgs);
    const fields = (await body(context)) || {};
    emit('done', fields);
    if (hold > 0) await new Promise((r) => setTimeout(r, hold));
    await context.close();
    process.exit(0);
  } catch (e) {
    emit('error', { message: String(e && e.stack ? e.stack : e) });
    try {
      if (context) await context.close();
    } catch {
      // the browser is gone already
    }
    process.exit(1);
  }
}
