// A peer's .tovr site in Chromium: through the portal's "/proxy/" and "/browse/" routes and,
// with the browser's proxy set to the node's .tovr proxy, at its own address. Each view
// reports what rendered (heading text, computed colour, image sizes), the links as written
// in the page, the answer's headers and what the site's script could read of the API
// (told to "/__beacon"). A control serves the same page at the portal's own origin
// without the sandbox, where the script must read the API.
//
// Options: {"views": [URL...], "control": index.html's text, "proxy": the browser's proxy
// server, for every host but loopback}. Events: "view" per URL, "control", then "done".
import { collectBeacons, emit, newPage, options, portal, run } from './driver.mjs';

const opts = options();

run(async (context) => {
  const page = await newPage(context);
  const beacons = await collectBeacons(context);
  const look = () => page.evaluate(async () => {
    const imgs = [...document.images];
    await Promise.all(imgs.map((i) => (i.complete ? null : new Promise((r) => { i.onload = i.onerror = r; }))));
    const h1 = document.querySelector('h1');
    return {
      heading: h1 ? h1.textContent : '',
      color: h1 ? getComputedStyle(h1).color : '',
      images: imgs.map((i) => `${i.naturalWidth}x${i.naturalHeight}`),
      links: [...document.querySelectorAll('[href],[src]')].map((e) => e.getAttribute('href') ?? e.getAttribute('src')),
    };
  });

  for (const url of opts.views) {
    beacons.clear();
    const answer = await page.goto(url);
    const h = answer ? answer.headers() : {};
    const seen = await look();
    emit('view', { url, status: answer ? answer.status() : 0, csp: h['content-security-policy'] || '',
      nosniff: h['x-content-type-options'] || '', ...seen, beacons: await beacons.wait() });
  }

  beacons.clear();
  await page.route(`${portal}/__control`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: opts.control }));
  await page.goto(`${portal}/__control`);
  emit('control', { beacons: await beacons.wait() });
}, { extraArgs: opts.proxy ? [`--proxy-server=${opts.proxy}`] : [] });
