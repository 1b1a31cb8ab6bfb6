// The games event stream of one table, opened by an EventSource on a page of the portal's
// origin. Each "state" event the page receives is reported as it arrives ("state", with
// its number n from 1 and its data); unnamed messages (which keep-alive comments must
// never become) are counted. "stream" reports the stream's answer headers.
//
// Options: {"table": table ID}. The script runs until the harness ends it.
import { emit, newPage, options, portal, run, serveAt, until } from './driver.mjs';

const opts = options();

function pageScript(table) {
  const t = (window.gameEvents = { states: [], unnamed: 0, errors: 0 });
  const source = new EventSource(`/api/games/poker/events?table_id=${encodeURIComponent(table)}`);
  source.addEventListener('state', (e) => t.states.push(e.data));
  source.onmessage = () => { t.unnamed += 1; };
  source.onerror = () => { t.errors += 1; };
}

run(async (context) => {
  const page = await newPage(context);
  const url = `${portal}/__gamestest`;
  page.on('response', (r) => {
    if (!r.url().includes('/api/games/poker/events')) return;
    const h = r.headers();
    emit('stream', { status: r.status(), type: h['content-type'] || '', acao: h['access-control-allow-origin'] ?? null });
  });
  await serveAt(page, url, `<!doctype html><title>games</title><script>(${pageScript.toString()})(${JSON.stringify(opts.table)})</script>`);
  await page.goto(url);
  let reported = 0;
  let unnamed = 0;
  for (;;) {
    const t = await page.evaluate(() => window.gameEvents);
    for (; reported < t.states.length; ++reported) emit('state', { n: reported + 1, data: t.states[reported] });
    if (t.unnamed !== unnamed) emit('unnamed', { count: (unnamed = t.unnamed) });
    if (t.errors) throw new Error('the event stream failed');
    await new Promise((r) => setTimeout(r, 100));
  }
});
