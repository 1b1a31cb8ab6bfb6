import { useEffect, useRef, useState } from "preact/hooks";
import * as api from "../api";
import type { Peer } from "../api";
import { calls, type CallView } from "../lib/calls";
import { peerLabel } from "../lib/format";
import { usePoll } from "../lib/poll";
import { useApp } from "../store";
import { ErrorLine, Select } from "../ui";

function useCall(): CallView {
  const [view, setView] = useState(calls.view);
  useEffect(() => calls.subscribe(() => setView(calls.view)), []);
  return view;
}

const PHASE_TEXT: Record<string, string> = {
  idle: "No call",
  calling: "Calling…",
  ringing: "Ringing",
  connecting: "Connecting…",
  active: "Active",
};

function Video({ stream, muted, label }: { stream: MediaStream | null; muted: boolean; label: string }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    if (ref.current && ref.current.srcObject !== stream) ref.current.srcObject = stream;
  }, [stream]);
  return <video ref={ref} autoplay playsInline muted={muted} aria-label={label} />;
}

/** The incoming-call banner, shown on every screen while a call rings. */
export function IncomingCall() {
  const view = useCall();
  const { names, navigate } = useApp();
  if (view.phase !== "ringing" || !view.incoming) return null;
  const who = peerLabel(view.incoming.from, view.incoming.domain || names[view.incoming.from]);
  return (
    <div class="incoming" role="alertdialog" aria-label="Incoming call" aria-describedby="incoming-text">
      <p id="incoming-text">
        <strong>{who}</strong> is calling you ({view.incoming.type === "video" ? "video" : "audio"})
      </p>
      <div class="row">
        <button
          type="button"
          class="accept"
          onClick={() => {
            navigate("/calls");
            void calls.accept();
          }}
        >
          Accept
        </button>
        <button type="button" class="danger" onClick={() => void calls.reject()}>
          Reject
        </button>
      </div>
    </div>
  );
}

export function Calls() {
  const view = useCall();
  const { names } = useApp();
  const [peers, setPeers] = useState<Peer[]>([]);
  const [target, setTarget] = useState(() => new URLSearchParams(location.search).get("peer") ?? "");
  const [route, setRoute] = useState<string | null>(null);

  usePoll(async () => setPeers(await api.peers()), 15000);
  usePoll(
    async () => {
      if (calls.view.phase === "active") setRoute(await calls.route());
      else setRoute(null);
    },
    3000,
  );

  const options = [{ value: "", label: "Choose a peer" }];
  for (const p of peers) options.push({ value: p.id, label: peerLabel(p.id, p.domain || names[p.id]) + (p.online ? "" : " (offline)") });
  if (target && !peers.some((p) => p.id === target)) options.push({ value: target, label: peerLabel(target, names[target]) });

  const inCall = view.phase !== "idle";
  const who = view.call ? peerLabel(view.call.peer_id, view.call.peer_domain || names[view.call.peer_id]) : "";
  const startCall = (type: "audio" | "video") => {
    const p = peers.find((x) => x.id === target);
    void calls.call(target, p?.domain || names[target] || "", type);
  };

  return (
    <div class="screen">
      <h1>Calls</h1>
      <section class="card" aria-label="Call">
        <p role="status" class="call-state" data-phase={view.phase}>
          Call state: <strong>{PHASE_TEXT[view.phase]}</strong>
          {who && inCall && <> with {who}</>}
          {route && view.phase === "active" && <span class="muted"> · media via {route === "relay" ? "relay (TURN)" : route}</span>}
        </p>
        {!inCall && view.ended && <p class="muted">{view.ended}</p>}
        <ErrorLine error={view.error} />
        {!inCall && (
          <div class="inline-form">
            <Select label="Peer to call" value={target} onValue={setTarget} options={options} />
            <button type="button" disabled={!target} onClick={() => startCall("audio")}>
              Audio call
            </button>
            <button type="button" disabled={!target} onClick={() => startCall("video")}>
              Video call
            </button>
          </div>
        )}
        {view.phase === "ringing" && view.incoming && <p>Incoming call — answer it with the buttons above.</p>}
        {inCall && view.phase !== "ringing" && (
          <>
            <div class="videos">
              <Video stream={view.remote} muted={false} label="Remote video" />
              <Video stream={view.local} muted={true} label="Your camera" />
            </div>
            <div class="row">
              <button type="button" aria-pressed={view.muted} onClick={() => void calls.toggleMute()}>
                Mute
              </button>
              <button type="button" class="danger" onClick={() => void calls.end()}>
                End call
              </button>
            </div>
          </>
        )}
      </section>
    </div>
  );
}
