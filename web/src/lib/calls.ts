import * as api from "../api";
import type { CallEvent, CallInfo } from "../api";
import { playSound, ring } from "./sounds";

// The app's side of a call: it listens on the node's call event stream for the whole
// session, rings on an incoming call, and carries the media over WebRTC. Offers,
// answers and ICE candidates travel through the node's call routes.

export type CallPhase = "idle" | "calling" | "ringing" | "connecting" | "active";

export interface CallView {
  phase: CallPhase;
  call: CallInfo | null;
  /** The incoming call's caller while ringing. */
  incoming: { from: string; domain: string; type: string } | null;
  muted: boolean;
  local: MediaStream | null;
  remote: MediaStream | null;
  error: string | null;
  /** The last call's ending, shown until the next call. */
  ended: string | null;
}

const idle: CallView = {
  phase: "idle",
  call: null,
  incoming: null,
  muted: false,
  local: null,
  remote: null,
  error: null,
  ended: null,
};

function phaseOf(state: string | undefined): CallPhase {
  switch (state) {
    case "calling":
    case "ringing":
    case "connecting":
    case "active":
      return state;
    default:
      return "idle";
  }
}

export class CallController {
  view: CallView = { ...idle };
  private listeners = new Set<() => void>();
  private events: EventSource | null = null;
  private pc: RTCPeerConnection | null = null;
  private pendingCandidates: RTCIceCandidateInit[] = [];
  private remoteSet = false;
  private stopRing: (() => void) | null = null;
  private statePoll: ReturnType<typeof setInterval> | null = null;
  private ringtone: () => string = () => "ringtone1.mp3";
  private activeReported = false;

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  setRingtone(get: () => string) {
    this.ringtone = get;
  }

  /** Opens the event stream; the browser reconnects it by itself. */
  start() {
    if (this.events) return;
    this.events = api.callEvents();
    this.events.onmessage = (m) => {
      try {
        void this.onEvent(JSON.parse(m.data) as CallEvent);
      } catch {
        // A frame that is not JSON is not a call event.
      }
    };
  }

  stop() {
    this.events?.close();
    this.events = null;
    this.teardown(null);
  }

  async call(peerId: string, domain: string, type: "audio" | "video") {
    this.set({ error: null, ended: null });
    try {
      const local = await this.media(type);
      const r = await api.callInitiate(peerId, domain, type);
      this.set({
        phase: "calling",
        local,
        call: {
          call_id: r.call_id,
          peer_id: peerId,
          peer_domain: domain,
          is_muted: false,
          is_initiator: true,
          start_time: Date.now() / 1000,
          call_type: type,
        },
      });
      this.watchState();
    } catch (e) {
      this.releaseMedia();
      this.set({ error: e instanceof Error ? e.message : String(e) });
    }
  }

  async accept() {
    const type = this.view.incoming?.type === "video" ? "video" : "audio";
    this.stopRinging();
    try {
      const local = await this.media(type);
      this.set({ local });
      await this.makePeer();
      await api.callAccept();
      this.set({ phase: "connecting", incoming: null, error: null });
      this.watchState();
    } catch (e) {
      this.set({ error: e instanceof Error ? e.message : String(e) });
    }
  }

  async reject() {
    this.stopRinging();
    try {
      await api.callReject("rejected");
    } catch (e) {
      this.set({ error: e instanceof Error ? e.message : String(e) });
    }
    this.teardown("Call rejected");
  }

  async end() {
    try {
      await api.callEnd();
    } catch (e) {
      this.set({ error: e instanceof Error ? e.message : String(e) });
    }
    this.teardown("Call ended");
  }

  async toggleMute() {
    const muted = !this.view.muted;
    this.view.local?.getAudioTracks().forEach((t) => (t.enabled = !muted));
    this.set({ muted });
    try {
      await api.callMute(muted);
    } catch (e) {
      this.set({ error: e instanceof Error ? e.message : String(e) });
    }
  }

  /** The selected pair's local candidate type ("relay", "host", ...), for the status line. */
  async route(): Promise<string | null> {
    if (!this.pc) return null;
    const stats = await this.pc.getStats();
    let pairId: string | undefined;
    stats.forEach((s) => {
      if (s.type === "transport" && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId;
    });
    let local: string | undefined;
    stats.forEach((s) => {
      if (s.type === "candidate-pair" && (s.id === pairId || (!pairId && s.nominated && s.state === "succeeded")))
        local = s.localCandidateId;
    });
    let type: string | null = null;
    stats.forEach((s) => {
      if (s.type === "local-candidate" && s.id === local) type = s.candidateType ?? null;
    });
    return type;
  }

  private async onEvent(e: CallEvent) {
    switch (e.type) {
      case "state": {
        const phase = phaseOf(e.state);
        if (phase === "idle") {
          if (this.view.phase !== "idle" && !this.pc) this.teardown(null);
          return;
        }
        this.set({ phase, call: e.call ?? this.view.call });
        if (phase === "ringing" && e.call && !e.call.is_initiator && !this.view.incoming) {
          this.set({ incoming: { from: e.call.peer_id, domain: e.call.peer_domain, type: e.call.call_type } });
          this.startRinging();
        }
        return;
      }
      case "call_request":
        this.set({
          phase: "ringing",
          error: null,
          ended: null,
          incoming: { from: e.from ?? "", domain: e.from_domain ?? "", type: e.call_type ?? "audio" },
          call: {
            call_id: e.call_id ?? "",
            peer_id: e.from ?? "",
            peer_domain: e.from_domain ?? "",
            is_muted: false,
            is_initiator: false,
            start_time: Date.now() / 1000,
            call_type: e.call_type ?? "audio",
          },
        });
        this.startRinging();
        this.watchState();
        return;
      case "call_accepted":
        this.set({ phase: "connecting" });
        try {
          const pc = await this.makePeer();
          const offer = await pc.createOffer();
          await pc.setLocalDescription(offer);
          await api.callSDP("offer", offer.sdp ?? "");
        } catch (err) {
          this.set({ error: err instanceof Error ? err.message : String(err) });
        }
        return;
      case "sdp_offer":
        try {
          const pc = this.pc ?? (await this.makePeer());
          await pc.setRemoteDescription({ type: "offer", sdp: e.sdp ?? "" });
          this.remoteSet = true;
          await this.flushCandidates();
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          await api.callSDP("answer", answer.sdp ?? "");
        } catch (err) {
          this.set({ error: err instanceof Error ? err.message : String(err) });
        }
        return;
      case "sdp_answer":
        try {
          if (!this.pc) return;
          await this.pc.setRemoteDescription({ type: "answer", sdp: e.sdp ?? "" });
          this.remoteSet = true;
          await this.flushCandidates();
        } catch (err) {
          this.set({ error: err instanceof Error ? err.message : String(err) });
        }
        return;
      case "ice_candidate": {
        const c = parseCandidate(e.candidate ?? "");
        if (!c) return;
        if (this.pc && this.remoteSet) await this.pc.addIceCandidate(c).catch(() => undefined);
        else this.pendingCandidates.push(c);
        return;
      }
      case "call_rejected":
        this.teardown("Call rejected" + (e.reason ? `: ${e.reason}` : ""));
        return;
      case "call_busy":
        this.teardown("Busy");
        return;
      case "call_end":
        this.teardown(e.reason === "timeout" ? "No answer" : "Call ended");
        return;
    }
  }

  private async media(type: "audio" | "video"): Promise<MediaStream | null> {
    if (!navigator.mediaDevices?.getUserMedia) throw new Error("this browser offers no microphone or camera");
    return navigator.mediaDevices.getUserMedia({ audio: true, video: type === "video" });
  }

  private async makePeer(): Promise<RTCPeerConnection> {
    if (this.pc) return this.pc;
    const config = await api.iceConfig();
    const pc = new RTCPeerConnection(config);
    this.pc = pc;
    this.remoteSet = false;
    this.activeReported = false;
    this.view.local?.getTracks().forEach((t) => pc.addTrack(t, this.view.local!));
    pc.onicecandidate = (ev) => {
      if (ev.candidate) void api.callICE(JSON.stringify(ev.candidate.toJSON())).catch(() => undefined);
    };
    pc.ontrack = (ev) => {
      const stream = ev.streams[0] ?? new MediaStream([ev.track]);
      this.set({ remote: stream });
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === "connected" && !this.activeReported) {
        this.activeReported = true;
        this.set({ phase: "active" });
        void api.callActive().catch(() => undefined);
      } else if (pc.connectionState === "failed") {
        this.set({ error: "media connection failed" });
      }
    };
    return pc;
  }

  private async flushCandidates() {
    const list = this.pendingCandidates;
    this.pendingCandidates = [];
    for (const c of list) await this.pc?.addIceCandidate(c).catch(() => undefined);
  }

  private watchState() {
    if (this.statePoll) return;
    this.statePoll = setInterval(async () => {
      try {
        const s = await api.callState();
        const phase = phaseOf(s.state);
        if (phase === "idle") {
          if (this.view.phase !== "idle") this.teardown(this.view.ended ?? "Call ended");
        } else if (phase !== this.view.phase && !(this.view.phase === "active" && phase === "connecting")) {
          this.set({ phase, call: s.call ?? this.view.call });
        }
      } catch {
        // Next tick tries again.
      }
    }, 2000);
  }

  private startRinging() {
    this.stopRinging();
    this.stopRing = ring(this.ringtone());
  }

  private stopRinging() {
    this.stopRing?.();
    this.stopRing = null;
  }

  private releaseMedia() {
    this.view.local?.getTracks().forEach((t) => t.stop());
  }

  private teardown(ended: string | null) {
    const wasInCall = this.view.phase !== "idle";
    this.stopRinging();
    if (this.statePoll) clearInterval(this.statePoll);
    this.statePoll = null;
    this.pc?.close();
    this.pc = null;
    this.pendingCandidates = [];
    this.remoteSet = false;
    this.releaseMedia();
    this.view = { ...idle, ended: ended ?? this.view.ended, error: this.view.error };
    if (wasInCall && ended) playSound("hangup.mp3");
    this.emit();
  }

  private set(change: Partial<CallView>) {
    this.view = { ...this.view, ...change };
    this.emit();
  }

  private emit() {
    for (const fn of this.listeners) fn();
  }
}

function parseCandidate(text: string): RTCIceCandidateInit | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as RTCIceCandidateInit;
    if (v && typeof v.candidate === "string") return v;
  } catch {
    // A bare candidate line.
  }
  return { candidate: text, sdpMid: "0", sdpMLineIndex: 0 };
}

export const calls = new CallController();
