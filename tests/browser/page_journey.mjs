// A page hidden by the network's main administrator, through the web app's screens. The
// administrator (role "admin") unticks "Show <page>" in the Administration screen, later
// ticks it again; the other user (role "user") keeps the app open and sees the page leave
// its navigation at the app's next poll, finds the page's path showing no screen, and sees
// the page come back after it is shown again. The administrator's app keeps the
// Administration screen and the hidden page (tagged "hidden").
//
// The user's app polls the visibility every 30 s. Its clock is Playwright's, which runs as
// the real one; once the harness has marked that the user's node knows of a change
// ("user-node-hidden", "user-node-shown"), the clock jumps 31 s, which is the user waiting
// for the next poll.
//
// Options: {"role": "admin"|"user", "label": the page's label, "path": its path, "sync":
// the meeting folder}. Events: "step" {step, ...}: admin "hidden" and "shown" (with the
// result line), "kept" (the admin's navigation after the change); user "before", "nav-hidden",
// "path-hidden" (every top heading the path showed), "back"; then "done".
import { emit, meetings, navLink, newPage, open, options, run } from './driver.mjs';

const opts = options();
const meet = meetings(opts.sync);
const minute = 60000;
const step = (name, fields = {}) => emit('step', { step: name, ...fields });

// Every text a top heading of the main area had, in order, as the page changed it.
function watchHeadings() {
  const seen = (window.qvHeadings = []);
  const look = () => {
    for (const h of document.querySelectorAll('main h1')) {
      const t = h.textContent.trim();
      if (seen[seen.length - 1] !== t) seen.push(t);
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
}

const navLabels = (page) => page.getByRole('navigation', { name: 'Main' }).getByRole('link').allTextContents();

async function admin(page) {
  const check = page.getByRole('region', { name: 'Page visibility' }).getByLabel(`Show ${opts.label}`, { exact: true });
  const saved = page.getByRole('region', { name: 'Page visibility' }).getByRole('status').filter({ hasText: 'Saved; ' });
  const set = async (on) => {
    await open(page, '/admin');
    await page.getByRole('heading', { level: 1, name: 'Administration' }).waitFor({ timeout: 30000 });
    // Ticked once the screen has read the visibility (nothing is hidden yet, or again).
    await page.locator(`input[type=checkbox]:${on ? 'not(:checked)' : 'checked'}`).and(check).waitFor({ timeout: 30000 });
    await check.click();
    await saved.waitFor({ timeout: 30000 });
    const r = (await saved.textContent()).trim();
    return { result: r, checked: await check.isChecked() };
  };

  // The user's app has drawn its navigation with the page first, so the change cannot
  // reach it before it has shown the page once.
  await meet.wait('user-before', 2 * minute);
  step('hidden', await set(false));
  meet.mark('hidden');
  // A fresh load of the administrator's own app: its screen and the hidden page stay.
  await open(page, '/admin');
  await page.getByRole('heading', { level: 1, name: 'Administration' }).waitFor({ timeout: 30000 });
  const tagged = page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: new RegExp(`^${opts.label}\\s*hidden$`) });
  await tagged.waitFor({ timeout: 30000 });
  await tagged.click();
  await page.getByRole('heading', { level: 1, name: opts.label, exact: true }).waitFor({ timeout: 30000 });
  step('kept', { nav: await navLabels(page), path: new URL(page.url()).pathname });

  await meet.wait('user-hidden-seen', 2 * minute);
  step('shown', await set(true));
  meet.mark('shown');
}

async function user(page, context) {
  const link = navLink(page, opts.label);
  await open(page, '/');
  await link.waitFor({ timeout: 30000 });
  step('before', { nav: await navLabels(page) });
  meet.mark('user-before');

  await meet.wait('user-node-hidden', 2 * minute);
  await context.clock.fastForward(31000);
  await link.waitFor({ state: 'detached', timeout: 30000 });
  step('nav-hidden', { nav: await navLabels(page) });

  await page.addInitScript(watchHeadings);
  await open(page, opts.path);
  await page.getByRole('heading', { level: 1, name: 'Not available', exact: true }).waitFor({ timeout: 30000 });
  step('path-hidden', { headings: await page.evaluate(() => window.qvHeadings), nav: await navLabels(page) });
  meet.mark('user-hidden-seen');

  await meet.wait('user-node-shown', 2 * minute);
  await context.clock.fastForward(31000);
  await link.waitFor({ timeout: 30000 });
  await link.click();
  await page.getByRole('heading', { level: 1, name: opts.label, exact: true }).waitFor({ timeout: 30000 });
  step('back', { nav: await navLabels(page), path: new URL(page.url()).pathname });
}

run(async (context) => {
  if (opts.role === 'user') await context.clock.install();
  const page = await newPage(context);
  try {
    await (opts.role === 'admin' ? admin(page) : user(page, context));
  } catch (e) {
    await page.screenshot({ path: `${opts.sync}/failed-${opts.role}.png`, fullPage: true }).catch(() => {});
    throw e;
  }
});
