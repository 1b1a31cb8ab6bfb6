// A call through the web app's screens, one side of it: the caller (role "a") goes from
// the conversation with the peer to the Calls screen and clicks "Audio call"; the callee
// (role "b") waits on the Home screen for the "Incoming call" alert and clicks Accept.
// Both wait for "Call state: Active" with the media through the TURN relay; once the
// harness has looked at both ("end-call" marked), the caller clicks "End call" and both
// wait for "No call". The sides meet at points marked by files in a shared folder.
//
// The app reads its ICE settings from "/ice-config.json"; this script answers that request
// itself with the TURN server it is given and relay candidates only. An init script keeps
// every RTCPeerConnection the app makes, so the script can read the call's statistics
// (instrumentation only: the journey goes through the buttons).
//
// Options: {"role": "a"|"b", "peer": the callee's peer ID (caller), "turn": TURN URL,
// "user", "password", "sync": the meeting folder}. Events: "step" {step, ...}: "ready"
// (callee, app open), "calling" (caller, the peer chosen on the Calls screen and the
// path), "ringing" (callee, the alert's text), "active" (the app's status line, the ICE
// settings the app used and the selected pair's statistics), "ended" (the status line),
// then "done".
import { definePairStats, emit, meetings, newPage, open, options, run, until } from './driver.mjs';

const opts = options();
const meet = meetings(opts.sync);
const minute = 60000;
const step = (name, fields = {}) => emit('step', { step: name, ...fields });

// Runs in the app's page before its own scripts.
function keepPeerConnections() {
  const Native = window.RTCPeerConnection;
  const made = (window.qvPeers = []);
  window.RTCPeerConnection = class extends Native {
    constructor(config, ...rest) {
      super(config, ...rest);
      made.push({ pc: this, config: JSON.parse(JSON.stringify(config || {})) });
    }
  };
  // The newest connection's ICE settings and statistics, and how many the app made.
  window.qvCallStats = async () => {
    const last = made[made.length - 1];
    if (!last) return null;
    return { config: last.config, connections: made.length, ...(await window.qvPairStats(last.pc)) };
  };
}

run(
  async (context) => {
    let iceRequests = 0;
    await context.route('**/ice-config.json', (route) => {
      iceRequests += 1;
      return route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({
          iceServers: [{ urls: [opts.turn], username: opts.user, credential: opts.password }],
          iceTransportPolicy: 'relay',
        }),
      });
    });
    await context.addInitScript(definePairStats);
    await context.addInitScript(keepPeerConnections);
    const page = await newPage(context);
    const callState = (text) => page.getByRole('status').filter({ hasText: `Call state: ${text}` });
    try {
      if (opts.role === 'a') {
        await meet.wait('b-ready', minute);
        // The callee has no name, so the Calls screen's list of named peers online lacks it:
        // the caller opens the conversation by peer ID and uses its Call button.
        await open(page, '/messages');
        await page.getByLabel('Peer name or ID').fill(opts.peer);
        await page.getByRole('button', { name: 'Open', exact: true }).click();
        await page.getByRole('region', { name: /^Conversation with / }).getByRole('button', { name: 'Call', exact: true })
          .click();
        await page.getByRole('heading', { level: 1, name: 'Calls', exact: true }).waitFor({ timeout: 30000 });
        const chosen = await page.getByLabel('Peer to call').inputValue();
        step('calling', { chosen, path: new URL(page.url()).pathname });
        await page.getByRole('button', { name: 'Audio call', exact: true }).click();
      } else {
        await open(page, '/');
        step('ready');
        meet.mark('b-ready');
        const alert = page.getByRole('alertdialog', { name: 'Incoming call' });
        await alert.waitFor({ timeout: minute });
        step('ringing', { text: (await alert.textContent()).trim() });
        await alert.getByRole('button', { name: 'Accept', exact: true }).click();
      }

      await callState('Active').waitFor({ timeout: minute });
      const line = callState('Active').filter({ hasText: 'media via relay (TURN)' });
      await line.waitFor({ timeout: 30000 });
      const stats = await until(async (note) => {
        const s = await page.evaluate(() => window.qvCallStats());
        note(s);
        return s && s.pairState === 'succeeded' && s.packets > 0 ? s : null;
      }, 30000, 'audio packets over the selected pair');
      step('active', { line: (await line.textContent()).trim(), iceRequests, ...stats });

      if (opts.role === 'a') {
        await meet.wait('end-call', 2 * minute);
        await page.getByRole('button', { name: 'End call', exact: true }).click();
      }
      const idle = callState('No call');
      await idle.waitFor({ timeout: 30000 });
      step('ended', { line: (await idle.textContent()).trim() });
    } catch (e) {
      await page.screenshot({ path: `${opts.sync}/failed-${opts.role}.png`, fullPage: true }).catch(() => {});
      throw e;
    }
  },
  { extraArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] },
);
