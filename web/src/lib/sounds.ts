// Notification sounds, made in the browser. A setting names a sound ("1.mp3" ... "20.mp3",
// "ringtone1.mp3" ... "ringtone5.mp3", "nudge.mp3", "hangup.mp3", "startup.mp3"); each name
// maps to a short tone pattern, so the choice is kept in the node's store as before.

export const NOTE_SOUNDS = Array.from({ length: 20 }, (_, i) => `${i + 1}.mp3`);
export const RINGTONES = Array.from({ length: 5 }, (_, i) => `ringtone${i + 1}.mp3`);
export const DEFAULT_SOUNDS: Record<string, string> = {
  dm: "20.mp3",
  tokenTransfer: "20.mp3",
  privatePeerJoining: "20.mp3",
  incomingCall: "ringtone1.mp3",
};

let ctx: AudioContext | null = null;
function audio(): AudioContext | null {
  if (typeof AudioContext === "undefined") return null;
  if (!ctx) ctx = new AudioContext();
  if (ctx.state === "suspended") void ctx.resume().catch(() => undefined);
  return ctx;
}

// Frequencies (Hz) and the length of each note (s) for a name.
function pattern(name: string): { notes: number[]; len: number } {
  const n = /^(\d+)\.mp3$/.exec(name);
  if (n) {
    const i = Number(n[1]);
    const base = 440 * Math.pow(2, ((i * 5) % 24) / 12);
    return { notes: [base, base * (i % 2 ? 1.25 : 1.5)], len: 0.12 };
  }
  const r = /^ringtone(\d)\.mp3$/.exec(name);
  if (r) {
    const i = Number(r[1]);
    const base = 520 + i * 60;
    return { notes: [base, base * 1.26, base, base * 1.26], len: 0.18 };
  }
  if (name === "nudge.mp3") return { notes: [300, 250, 300], len: 0.08 };
  if (name === "hangup.mp3") return { notes: [480, 360], len: 0.2 };
  if (name === "startup.mp3") return { notes: [392, 523, 659], len: 0.12 };
  return { notes: [660], len: 0.15 };
}

/** Plays a named sound once; "none" or an empty name plays nothing. Returns its length in ms. */
export function playSound(name: string | undefined, volume = 0.2): number {
  if (!name || name === "none") return 0;
  const ac = audio();
  if (!ac) return 0;
  const { notes, len } = pattern(name);
  const t0 = ac.currentTime + 0.02;
  notes.forEach((f, i) => {
    const osc = ac.createOscillator();
    const gain = ac.createGain();
    osc.type = "sine";
    osc.frequency.value = f;
    const start = t0 + i * len;
    gain.gain.setValueAtTime(0, start);
    gain.gain.linearRampToValueAtTime(volume, start + 0.01);
    gain.gain.linearRampToValueAtTime(0, start + len * 0.95);
    osc.connect(gain).connect(ac.destination);
    osc.start(start);
    osc.stop(start + len);
  });
  return notes.length * len * 1000;
}

/** Repeats a ringtone until the returned stop function is called. */
export function ring(name: string | undefined): () => void {
  if (!name || name === "none") return () => undefined;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const loop = () => {
    if (stopped) return;
    const ms = playSound(name, 0.25);
    timer = setTimeout(loop, Math.max(ms, 300) + 1200);
  };
  loop();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
  };
}
