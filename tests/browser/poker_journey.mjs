// A hand of poker through the Games screen, one player's side: the user of node A (role
// "a") creates a table, the users of B and C ("b", "c") join it from the lobby with their
// own buy-ins, both at once. Every player then plays by clicking, as long as it takes to finish a hand
// dealt to all three (the game starts with the second player, so the third waits out the
// first hand): check or call, except on the flop of that hand, where the first player to
// act raises to three times the least raise the app offers, and the next one re-raises to
// the least raise the app offers then (the table must take both amounts).
//
// What the table shows is recorded inside the page as it changes, so a showdown that the
// next hand replaces within seconds is still seen: for every hand, whether this player's
// own cards were shown, the chips on the table it showed, and the showdown (seats, stacks,
// winners, chips on the table).
// The three scripts tell each other which hands dealt them cards through files in the
// meeting folder ("dealt-<role>-<hand>"), and the flop's raises ("raise-1", "raise-2");
// B and C join once A marks "a-created".
//
// Options: {"role", "table": table name, "buyIn": chips to bring (B and C), "sync": the
// meeting folder, where the harness marks "nodes-ready" once the portals answer}.
// Events: "step" {step, ...} as the journey goes, then "showdown" {hand, phase, seats,
// winners, total, board, pot, moves, totals} for the hand dealt to all three, then "done".
import fs from 'node:fs';
import { emit, meetings, options, portal, run, showsUp, until } from './driver.mjs';

const opts = options();
const meet = meetings(opts.sync);
const roles = ['a', 'b', 'c'];
const minute = 60000;
const marked = (name) => fs.existsSync(`${opts.sync}/${name}`);
const step = (name, fields = {}) => emit('step', { step: name, ...fields });

// Runs in the page from its first script on: reads the table as shown and keeps, per hand,
// whether the viewer's own cards showed and the last view of its showdown.
function recorder() {
  const seen = (window.pokerSeen = { dealt: {}, showdowns: {}, totals: {} });
  const read = () => {
    const table = document.querySelector('section[aria-label="Poker table"]');
    const phaseEl = table && table.querySelector('[data-testid="phase"]');
    if (!phaseEl) return null;
    const hand = Number((phaseEl.parentElement.textContent.match(/hand (\d+)/) || [])[1] || 0);
    const seats = [...table.querySelectorAll('ul[aria-label="Seats"] > li')].map((li) => ({
      label: li.getAttribute('aria-label'),
      stack: Number(li.querySelector('[data-testid="stack"]')?.textContent ?? NaN),
      cards: [...li.querySelectorAll('[role="img"]')].map((c) => c.getAttribute('aria-label')),
      text: li.textContent,
    }));
    const status = [...table.querySelectorAll('[role="status"]')].find((s) => /Winners/.test(s.textContent));
    return {
      hand,
      phase: phaseEl.textContent,
      pot: Number(table.querySelector('[data-testid="pot"]')?.textContent ?? NaN),
      total: Number(table.querySelector('[data-testid="stack-total"]')?.textContent ?? NaN),
      board: [...table.querySelectorAll('[aria-label="Board cards"] [role="img"]')].map((c) => c.getAttribute('aria-label')),
      seats,
      winners: status ? [...status.querySelectorAll('li')].map((li) => li.textContent) : [],
    };
  };
  const look = () => {
    const v = read();
    if (!v) return;
    const mine = v.seats.find((s) => / You$/.test(s.label));
    if (mine && mine.cards.some((c) => c !== 'hidden card')) seen.dealt[v.hand] = true;
    if (v.phase === 'showdown' && v.winners.length) seen.showdowns[v.hand] = v;
    // Every "chips on the table" shown while all three sit, street by street.
    if (v.seats.length === 3) {
      const totals = (seen.totals[v.hand] ??= []);
      if (totals[totals.length - 1]?.total !== v.total) totals.push({ phase: v.phase, total: v.total });
    }
  };
  window.pokerRead = read;
  const start = () => new MutationObserver(look).observe(document.body, {
    subtree: true, childList: true, attributes: true, characterData: true,
  });
  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start);
}

async function open(page) {
  await page.goto(`${portal}/games`);
  await page.getByRole('navigation', { name: 'Main' }).waitFor({ timeout: 30000 });
}

// What any action of the viewer's, once taken, changes: the own seat (its bet, its stack,
// "to act"), or the street and hand when the action closed the round. Other seats change
// for other reasons too (a player sitting down), so they are left out.
const signature = (v) => JSON.stringify(v && [v.hand, v.phase, v.seats.find((s) => / You$/.test(s.label))?.text]);

// The lowest hand in which every player saw their own cards.
function sharedHand() {
  for (let hand = 1; hand < 50; ++hand)
    if (roles.every((r) => marked(`dealt-${r}-${hand}`))) return hand;
  return 0;
}

async function play(page) {
  const table = page.getByRole('region', { name: 'Poker table' });
  const actions = table.getByRole('group', { name: 'Your actions' });
  const button = (name) => actions.getByRole('button', { name, exact: true });
  const callButton = actions.getByRole('button', { name: /^Call/ });
  const raiseField = actions.getByLabel(/^Raise to/);
  const raiseButton = button('Raise');
  // The least raise the app offers, from the field's label "Raise to (least–most)".
  const leastRaise = async () =>
    Number(((await actions.locator('label', { hasText: 'Raise to' }).textContent()) ?? '').match(/\((\d+)/)?.[1] ?? NaN);
  const told = new Set();
  const moves = [];

  const end = Date.now() + 150000;
  for (;;) {
    if (Date.now() > end) throw new Error(`no shared showdown in time; moves: ${JSON.stringify(moves)}`);
    const seen = await page.evaluate(() => window.pokerSeen);
    for (const hand of Object.keys(seen.dealt)) {
      if (told.has(hand)) continue;
      told.add(hand);
      meet.mark(`dealt-${opts.role}-${hand}`);
    }
    const shared = sharedHand();
    if (shared && seen.showdowns[shared])
      return { hand: shared, moves, totals: seen.totals[shared], ...seen.showdowns[shared] };

    const v = await page.evaluate(() => window.pokerRead());
    const mine = v && v.seats.find((s) => / You$/.test(s.label));
    if (!mine || !mine.text.includes('to act') || !(await button('Fold').isEnabled())) {
      await new Promise((r) => setTimeout(r, 100));
      continue;
    }
    const canCheck = await button('Check').isEnabled();
    const canCall = await callButton.isEnabled();
    const onFlop = shared && v.hand === shared && v.phase === 'flop';
    let move;
    if (onFlop && canCheck && !marked('raise-1')) {
      const least = await leastRaise();
      move = { action: 'raise', amount: 3 * least, least };
      meet.mark('raise-1');
    } else if (onFlop && canCall && marked('raise-1') && !marked('raise-2') && !moves.some((m) => m.raise === 1)) {
      const least = await leastRaise();
      move = { action: 'raise', amount: least, least };
      meet.mark('raise-2');
    } else if (canCheck) {
      move = { action: 'check' };
    } else if (canCall) {
      move = { action: 'call', label: (await callButton.textContent()).trim() };
    } else {
      // The view changed since it was read (the turn moved on): read it again.
      continue;
    }
    move.hand = v.hand;
    move.phase = v.phase;
    if (move.action === 'raise') {
      move.raise = marked('raise-2') ? 2 : 1;
      await raiseField.fill(String(move.amount));
      await raiseButton.click();
    } else {
      await (move.action === 'check' ? button('Check') : callButton).click();
    }
    moves.push(move);
    step('move', move);
    // The table takes the action: the view changes (a refused one changes nothing, and the
    // turn would time out after 30 s).
    const before = signature(v);
    await until(async (note) => {
      const now = await page.evaluate(() => window.pokerRead());
      note(now);
      return signature(now) !== before;
    }, 15000, `the table to take ${JSON.stringify(move)}`);
  }
}

run(async (context) => {
  const page = context.pages()[0] || (await context.newPage());
  page.on('dialog', (d) => d.accept());
  page.on('console', (m) => emit('console', { text: m.text() }));
  page.on('pageerror', (e) => emit('console', { text: `page error: ${e.message}` }));
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.addInitScript(recorder);
  const table = page.getByRole('region', { name: 'Poker table' });
  try {
    await meet.wait('nodes-ready', 2 * minute);
    await open(page);
    if (opts.role === 'a') {
      await page.getByLabel('Table name').fill(opts.table);
      await page.getByRole('button', { name: 'Create table', exact: true }).click();
      await table.getByRole('listitem', { name: / You$/ }).waitFor({ timeout: minute });
      step('created');
      meet.mark('a-created');
    } else {
      // B and C join at once: both nodes may name the same first free seat (their copies of
      // the table need not know A's), and the authority must seat both.
      await meet.wait('a-created', 2 * minute);
      const join = page.getByRole('button', { name: `Join ${opts.table}`, exact: true });
      await showsUp(page, join, minute, `the table ${opts.table} in the lobby`, { every: 3000 });
      await page.getByLabel('Buy-in', { exact: true }).fill(String(opts.buyIn));
      await join.click();
      await table.getByRole('listitem', { name: / You$/ }).waitFor({ timeout: minute });
      step('joined');
    }
    const result = await play(page);
    emit('showdown', result);
  } catch (e) {
    await page.screenshot({ path: `${opts.sync}/failed-${opts.role}.png`, fullPage: true }).catch(() => {});
    throw e;
  }
});
