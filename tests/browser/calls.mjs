// One side of a WebRTC call whose signalling goes through the node's call routes and its
// "/api/call/signals" event stream. The page is the test's own, fulfilled at the portal's
// origin so its fetches and its event source reach the real node.
//
// Options: {"role": "caller"|"callee", "peer": callee's peer ID (caller), "turn": TURN URL,
// "user", "password", "message": text the caller sends over the data channel}.
// Events: "listening" (first stream event seen, with its state), "connected", "stats"
// (selected pair's candidate types, audio packets received, the echo), "state" (the
// node's call state after "/api/call/active"), then "done".
import { definePairStats, emit, newPage, options, portal, run, serveAt, until } from './driver.mjs';

const opts = options();

// The page: everything it does goes through fetch and EventSource on its own origin.
function pageScript() {
  const cfg = JSON.parse(document.getElementById('cfg').textContent);
  const t = (window.callTest = { types: [], errors: [] });
  const post = (path, body) =>
    fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then((r) => r.json());
  let pc = null;
  let remoteSet = false;
  let canSend = false;
  const outbox = [];
  const inbox = [];
  const fail = (e) => t.errors.push(String(e));

  const sendCandidate = (c) => post('/api/call/ice', { candidate: c }).then((r) => r.success || fail(r.error));
  const flushOut = () => { canSend = true; outbox.splice(0).forEach(sendCandidate); };
  const flushIn = () => { remoteSet = true; inbox.splice(0).forEach((c) => pc.addIceCandidate(c).catch(fail)); };

  async function makeConnection() {
    pc = new RTCPeerConnection({
      iceServers: [{ urls: cfg.turn, username: cfg.user, credential: cfg.password }],
      iceTransportPolicy: 'relay',
    });
    pc.onicecandidate = (e) => {
      if (!e.candidate) return;
      const text = JSON.stringify(e.candidate.toJSON());
      if (canSend) sendCandidate(text); else outbox.push(text);
    };
    pc.onconnectionstatechange = () => {
      t.connection = pc.connectionState;
      if (pc.connectionState === 'connected') {
        post('/api/call/active', {})
          .then(() => fetch('/api/call/state'))
          .then((r) => r.json())
          .then((s) => { t.nodeState = s; })
          .catch(fail);
      }
    };
    const media = await navigator.mediaDevices.getUserMedia({ audio: true });
    media.getTracks().forEach((track) => pc.addTrack(track, media));
  }

  // Candidates found before the description went out follow it, so the other side
  // never gets one ahead of the description it belongs to.
  async function sendDescription(desc) {
    await pc.setLocalDescription(desc);
    const r = await post('/api/call/sdp', { type: desc.type, sdp: desc.sdp });
    if (!r.success) return fail(r.error);
    flushOut();
  }

  window.callStats = async () => (pc ? window.qvPairStats(pc) : null);

  const handlers = {
    async state(ev) {
      if (t.first !== undefined) return;
      t.first = ev.state;
      if (cfg.role !== 'caller') return;
      const r = await post('/api/call/initiate', { peer_id: cfg.peer, domain: 'callee', call_type: 'audio' });
      if (!r.success) return fail(r.error);
      t.callId = r.call_id;
    },
    async call_request(ev) {
      t.callId = ev.call_id;
      const r = await post('/api/call/accept', {});
      if (!r.success) fail(r.error);
    },
    async call_accepted() {
      await makeConnection();
      const channel = pc.createDataChannel('echo');
      channel.onopen = () => channel.send(cfg.message);
      channel.onmessage = (m) => { t.echo = m.data; };
      await sendDescription(await pc.createOffer());
    },
    async sdp_offer(ev) {
      await makeConnection();
      pc.ondatachannel = (e) => {
        e.channel.onmessage = (m) => { t.echo = m.data; e.channel.send(`echo:${m.data}`); };
      };
      await pc.setRemoteDescription({ type: 'offer', sdp: ev.sdp });
      flushIn();
      await sendDescription(await pc.createAnswer());
    },
    async sdp_answer(ev) {
      await pc.setRemoteDescription({ type: 'answer', sdp: ev.sdp });
      flushIn();
    },
    async ice_candidate(ev) {
      const c = JSON.parse(ev.candidate);
      if (remoteSet) await pc.addIceCandidate(c); else inbox.push(c);
    },
  };

  // Signals are handled one at a time, in the order the stream delivered them.
  let chain = Promise.resolve();
  const source = new EventSource('/api/call/signals');
  source.onmessage = (m) => {
    const ev = JSON.parse(m.data);
    t.types.push(ev.type);
    const h = handlers[ev.type];
    if (h) chain = chain.then(() => h(ev)).catch(fail);
  };
}

const html = `<!doctype html><title>call test</title>
<script type="application/json" id="cfg">${JSON.stringify(opts)}</script>
<script>(${definePairStats.toString()})()</script>
<script>(${pageScript.toString()})()</script>`;

run(
  async (context) => {
    const page = await newPage(context);
    const url = `${portal}/__calltest`;
    await serveAt(page, url, html);
    await page.goto(url);
    const probe = (expr) => page.evaluate(expr);
    const checkErrors = async () => {
      const errors = await probe(() => window.callTest.errors);
      if (errors.length) throw new Error(`page: ${errors.join('; ')}`);
    };
    const first = await until(() => probe(() => window.callTest.first), 15000, 'the first stream event');
    emit('listening', { state: first });

    await until(async () => { await checkErrors(); return probe(() => window.callTest.connection === 'connected'); },
      60000, 'the peer connection');
    emit('connected');

    const wantEcho = opts.role === 'caller' ? `echo:${opts.message}` : opts.message;
    const stats = await until(async (note) => {
      await checkErrors();
      const s = await probe(() => window.callStats());
      const echo = await probe(() => window.callTest.echo);
      note({ ...s, echo });
      return s && s.pairState === 'succeeded' && s.packets > 0 && echo === wantEcho ? { ...s, echo } : null;
    }, 30000, 'media, the selected pair and the data-channel echo');
    emit('stats', stats);

    const state = await until(() => probe(() => window.callTest.nodeState), 15000, "the node's call state");
    emit('state', { state });
    return { types: await probe(() => window.callTest.types) };
  },
  {
    extraArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
    hold: 120000,
  },
);
