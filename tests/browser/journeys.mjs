// User journeys through the web app's screens, one side of each: the user of node A
// (role "a") or of node B (role "b"). Every step goes through what a user sees and does
// (links, buttons and fields found by their role and label), never through the routes.
// The journeys of one run go on at once, each in its own tab; the two sides meet at
// points marked by files in a shared folder (see `meetings`).
//
// Options: {"role", "journeys": ["dm", "room", "wallet", "offline"], "peer": the other
// node's peer ID, "peerWallet": its wallet address, "file": {"name", "text"}, "sync": the
// meeting folder}. Events: "step" {journey, step, ...} as the journey goes, then "done".
import fs from 'node:fs';
import { emit, meetings, navLink, open, options, run, showsUp } from './driver.mjs';

const opts = options();
const meet = meetings(opts.sync);
const minute = 60000;

const nav = (page, name) => navLink(page, name).click();

const step = (journey, name, fields = {}) => emit('step', { journey, step: name, ...fields });
const status = (page, text) => page.getByRole('status').filter({ hasText: text });

const journeys = {
  // Names, then a direct conversation: request, acceptance, reply, unread count, edit, file.
  async dm(page, role) {
    const thread = page.getByRole('region', { name: /^Conversation with / });
    if (role === 'a') {
      await open(page, '/names');
      await page.getByLabel('Name', { exact: true }).fill('alice');
      await page.getByRole('button', { name: 'Register', exact: true }).click();
      await page.getByTestId('own-name').filter({ hasText: 'alice.tovr' }).waitFor({ timeout: 3 * minute });
      step('dm', 'registered');
      meet.mark('a-registered');

      await nav(page, 'Messages');
      await page.getByLabel('Peer name or ID').fill(opts.peer);
      await page.getByRole('button', { name: 'Open', exact: true }).click();
      await thread.getByLabel('Message', { exact: true }).fill('hello bob');
      await thread.getByRole('button', { name: 'Send', exact: true }).click();
      // Listed from the node's store: delivered.
      await thread.locator('li.own:not([data-state])', { hasText: 'hello bob' }).waitFor({ timeout: minute });
      step('dm', 'sent');
      // Away from the thread, the reply shows as unread in the conversation list.
      await nav(page, 'Messages');
      const unread = page.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: /1 unread$/ });
      await showsUp(page, unread, 2 * minute, 'the unread reply');
      step('dm', 'unread', { label: await unread.first().textContent() });
      await unread.first().click();
      await thread.locator('li.theirs', { hasText: 'hi alice' }).waitFor({ timeout: minute });
      step('dm', 'reply-seen');

      await thread.locator('li.own', { hasText: 'hello bob' }).getByRole('button', { name: 'Edit' }).click();
      await thread.getByLabel('New text').fill('hello bob, edited');
      await thread.getByRole('button', { name: 'Save', exact: true }).click();
      await thread.locator('li.own', { hasText: 'hello bob, edited' }).waitFor({ timeout: minute });
      step('dm', 'edited');

      await thread.getByLabel('Attach file').setInputFiles({
        name: opts.file.name, mimeType: 'text/plain', buffer: Buffer.from(opts.file.text),
      });
      await status(page, `Sent ${opts.file.name}`).waitFor({ timeout: 2 * minute });
      step('dm', 'file-sent');
      return;
    }
    await open(page, '/names');
    const listed = page.getByRole('table', { name: 'Registered names' }).getByRole('cell', { name: 'alice.tovr', exact: true });
    await showsUp(page, listed, 3 * minute, 'alice.tovr in the names');
    step('dm', 'name-seen');

    await nav(page, 'Messages');
    const accept = page.getByRole('region', { name: 'Requests' }).getByRole('button', { name: 'Accept alice.tovr' });
    await showsUp(page, accept, 2 * minute, 'the request of alice.tovr');
    await accept.click();
    await thread.locator('li.theirs', { hasText: 'hello bob' }).waitFor({ timeout: minute });
    step('dm', 'accepted');
    await thread.getByLabel('Message', { exact: true }).fill('hi alice');
    await thread.getByRole('button', { name: 'Send', exact: true }).click();
    await thread.locator('li.own:not([data-state])', { hasText: 'hi alice' }).waitFor({ timeout: minute });
    step('dm', 'replied');

    await thread.locator('li.theirs', { hasText: 'hello bob, edited' }).waitFor({ timeout: 2 * minute });
    step('dm', 'edit-seen');
    const link = thread.getByRole('link', { name: `Download ${opts.file.name}` });
    await link.waitFor({ timeout: 2 * minute });
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
    const saved = fs.readFileSync(await download.path(), 'utf8');
    step('dm', 'downloaded', { same: saved === opts.file.text, size: saved.length });
  },

  // A room: A creates it, B (once it has a name too) joins, a message each way, A deletes it.
  async room(page, role) {
    const room = 'journey-room';
    const region = page.getByRole('region', { name: `Room ${room}` });
    const said = (text) => region.getByRole('list', { name: 'Room history' }).getByText(text);
    const say = async (text) => {
      await region.getByLabel('Room message').fill(text);
      await region.getByRole('button', { name: 'Send', exact: true }).click();
    };
    // Rooms are for users with a name: A's comes from the conversation journey, B's here.
    if (role === 'a') {
      await meet.wait('a-registered', 3 * minute);
      await open(page, '/rooms');
      await page.getByLabel('Room name').fill(room);
      await page.getByRole('button', { name: 'Create room', exact: true }).click();
      await region.waitFor({ timeout: minute });
      step('room', 'created');
      meet.mark('a-room');
      await meet.wait('b-joined', 2 * minute);
      await say('from alice');
      await said('from bob').waitFor({ timeout: minute });
      step('room', 'reply-seen');
      await meet.wait('b-room-seen', minute);
      await page.getByRole('button', { name: `Delete ${room}`, exact: true }).click();
      await status(page, `Deleted ${room}`).waitFor({ timeout: minute });
      const left = await page.getByRole('region', { name: 'Available rooms' }).getByText(`#${room}`).count();
      step('room', 'deleted', { stillListed: left > 0 });
      meet.mark('a-room-deleted');
      return;
    }
    await open(page, '/names');
    await page.getByLabel('Name', { exact: true }).fill('bob');
    await page.getByRole('button', { name: 'Register', exact: true }).click();
    await page.getByTestId('own-name').filter({ hasText: 'bob.tovr' }).waitFor({ timeout: 3 * minute });
    step('room', 'registered');
    await meet.wait('a-room', 3 * minute);
    await open(page, '/rooms');
    const join = page.getByRole('button', { name: `Join ${room}`, exact: true });
    await showsUp(page, join, minute, `the room ${room}`);
    await join.click();
    await region.waitFor({ timeout: minute });
    step('room', 'joined');
    meet.mark('b-joined');
    await said('from alice').waitFor({ timeout: minute });
    await say('from bob');
    await said('from bob').waitFor({ timeout: minute });
    step('room', 'messages-seen');
    meet.mark('b-room-seen');
    await meet.wait('a-room-deleted', 2 * minute);
    await page.reload();
    await page.getByRole('region', { name: 'Available rooms' }).waitFor();
    const members = await page.getByRole('region', { name: 'Available rooms' }).locator('li', { hasText: `#${room}` })
      .allTextContents();
    step('room', 'after-delete', { listed: members });
  },

  // The faucet, then 1.5 tokens from A to B; B's balance and notification show them.
  async wallet(page, role) {
    const balance = page.getByTestId('token-balance');
    await open(page, '/wallet');
    if (role === 'a') {
      await page.getByRole('button', { name: 'Claim from faucet', exact: true }).click();
      await status(page, 'Claimed').waitFor({ timeout: 2 * minute });
      await balance.filter({ hasNotText: /^\s*(0|…)\s*TOVR/ }).waitFor({ timeout: minute });
      step('wallet', 'claimed', { balance: (await balance.textContent()).trim() });
      // B shows its balance before the tokens leave, so that "before" is the one before.
      await meet.wait('b-wallet-before', 2 * minute);
      await page.getByLabel('Recipient').fill(opts.peerWallet);
      await page.getByLabel('Amount').fill('1.5');
      await page.getByRole('button', { name: 'Send tokens', exact: true }).click();
      await status(page, 'Sent 1.5 TOVR').waitFor({ timeout: 2 * minute });
      await page.reload();
      await balance.filter({ hasNotText: '…' }).waitFor();
      step('wallet', 'sent', { balance: (await balance.textContent()).trim() });
      return;
    }
    await balance.filter({ hasNotText: '…' }).waitFor();
    step('wallet', 'before', { balance: (await balance.textContent()).trim() });
    meet.mark('b-wallet-before');
    await showsUp(page, balance.filter({ hasText: /^\s*1\.5\s*TOVR/ }), 3 * minute, 'a balance of 1.5');
    const note = page.getByRole('region', { name: 'Notifications' }).getByRole('listitem').filter({ hasText: '1.5 TOVR' });
    await showsUp(page, note, minute, 'the notification of 1.5 TOVR');
    step('wallet', 'received', { balance: (await balance.textContent()).trim(), note: (await note.first().textContent()).trim() });
  },

  // A writes to B after B's node is gone: the message shows failed, never sent.
  async offline(page) {
    const thread = page.getByRole('region', { name: /^Conversation with / });
    await open(page, `/messages/${encodeURIComponent(opts.peer)}`);
    await thread.getByLabel('Message', { exact: true }).waitFor();
    step('offline', 'ready');
    await meet.wait('b-killed', 2 * minute);
    const text = 'are you still there';
    // Every state the message's item shows, as the page changes it (a short one included).
    await page.evaluate((t) => {
      const seen = (window.offlineStates = []);
      const look = () => {
        for (const li of document.querySelectorAll('li[data-state]')) {
          if (!li.textContent.includes(t)) continue;
          const s = li.getAttribute('data-state');
          if (seen[seen.length - 1] !== s) seen.push(s);
        }
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true,
        characterData: true });
    }, text);
    await thread.getByLabel('Message', { exact: true }).fill(text);
    await thread.getByRole('button', { name: 'Send', exact: true }).click();
    const item = thread.locator('li[data-state]', { hasText: text });
    const end = Date.now() + 2 * minute;
    let states = [];
    while (!states.includes('failed') && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 100));
      states = await page.evaluate(() => window.offlineStates);
    }
    const shown = states.includes('failed') ? (await item.first().textContent()).trim() : '';
    step('offline', 'result', { states, shown });
  },
};

run(async (context) => {
  const runs = opts.journeys.map(async (name) => {
    const page = await context.newPage();
    page.on('dialog', (d) => d.accept());
    page.on('console', (m) => emit('console', { journey: name, text: m.text() }));
    page.on('pageerror', (e) => emit('console', { journey: name, text: `page error: ${e.message}` }));
    await page.setViewportSize({ width: 1366, height: 768 });
    try {
      await journeys[name](page, opts.role);
    } catch (e) {
      // What the user saw when it went wrong, kept with the scenario's files.
      await page.screenshot({ path: `${opts.sync}/failed-${opts.role}-${name}.png`, fullPage: true }).catch(() => {});
      throw new Error(`${name}: ${e.message}`);
    }
    step(name, 'end');
  });
  await Promise.all(runs);
});
