// Received files opened from the node's download route. Each file holds a script that
// tries to read "/api/privacy" and tells the result to "/__beacon" (answered by the test):
// opened from the route, whether shown or downloaded, no script of it may read the API.
// A control page with the same script at the portal's own origin must read it, which shows
// that the beacon would have told.
//
// Options: {"files": [{"name", "url", "control"?: the file's text, served at the origin}]}.
// Events: "file" per file (downloaded or shown, the saved bytes' length, headers, beacons),
// "control" (beacons of the control page), then "done".
import fs from 'node:fs';
import { collectBeacons, emit, newPage, options, portal, run } from './driver.mjs';

const opts = options();

run(async (context) => {
  const page = await newPage(context);
  const beacons = await collectBeacons(context);
  const settle = () => new Promise((r) => setTimeout(r, 1500));

  for (const f of opts.files) {
    beacons.clear();
    let headers = {};
    const onResponse = (r) => { if (r.url() === f.url) headers = r.headers(); };
    page.on('response', onResponse);
    const downloadSeen = page.waitForEvent('download', { timeout: 10000 }).catch(() => null);
    // A download ends the navigation with an error; a document shown ends it normally.
    const shown = await page.goto(f.url).then(() => true, () => false);
    const download = shown ? null : await downloadSeen;
    let saved = -1;
    if (download) {
      const p = await download.path().catch(() => null);
      if (p) saved = fs.readFileSync(p).length;
    }
    // An iframe on a portal page must not render it either.
    await page.goto(`${portal}/api/nodeinfo`);
    await page.evaluate((src) => {
      const frame = document.createElement('iframe');
      frame.src = src;
      document.body.appendChild(frame);
    }, f.url);
    await settle();
    page.off('response', onResponse);
    emit('file', {
      name: f.name,
      downloaded: !!download,
      type: headers['content-type'] || '',
      suggested: download ? download.suggestedFilename() : '',
      saved,
      disposition: headers['content-disposition'] || '',
      csp: headers['content-security-policy'] || '',
      nosniff: headers['x-content-type-options'] || '',
      beacons: [...beacons.seen],
    });
  }

  beacons.clear();
  const control = opts.files.find((f) => f.control);
  if (control) {
    await page.route(`${portal}/__control`, (route) =>
      route.fulfill({ status: 200, contentType: control.controlType, body: control.control }));
    await page.goto(`${portal}/__control`);
    emit('control', { beacons: await beacons.wait() });
  }
});
