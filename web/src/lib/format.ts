// Display helpers: token amounts, peer labels, times and file markers.

const DECIMALS = 18n;
const UNIT = 10n ** DECIMALS;

/** Base units (decimal text) as a token amount with up to `places` decimals. */
export function formatTokens(baseUnits: string | undefined, places = 4): string {
  if (!baseUnits || !/^\d+$/.test(baseUnits)) return "0";
  const v = BigInt(baseUnits);
  const whole = v / UNIT;
  let frac = (v % UNIT).toString().padStart(Number(DECIMALS), "0").slice(0, places).replace(/0+$/, "");
  return frac ? `${whole}.${frac}` : whole.toString();
}

/** A decimal amount text the send route accepts: digits, one optional point, at most 18 decimals. */
export function validAmount(text: string): boolean {
  const t = text.trim();
  if (!/^\d+(\.\d{1,18})?$/.test(t)) return false;
  return /[1-9]/.test(t);
}

export function shortId(id: string): string {
  if (!id) return "";
  return id.length > 14 ? `${id.slice(0, 6)}…${id.slice(-6)}` : id;
}

/** A name with its ".tovr" ending; routes give names both with it and without it. */
export function fullName(name: string): string {
  const t = name.trim();
  return !t || /\.tovr$/i.test(t) ? t : `${t}.tovr`;
}

/** A name without its ".tovr" ending, lower-cased, for comparing. */
export function bareName(name: string): string {
  return name.trim().replace(/\.tovr$/i, "").toLowerCase();
}

export function peerLabel(id: string, domain?: string): string {
  return domain ? fullName(domain) : shortId(id);
}

export function formatTime(ts: string | number | undefined): string {
  if (ts === undefined || ts === "") return "";
  const d = typeof ts === "number" ? new Date(ts < 1e12 ? ts * 1000 : ts) : new Date(ts);
  if (isNaN(d.getTime()) || d.getFullYear() < 2000) return "";
  const now = new Date();
  const sameDay = d.toDateString() === now.toDateString();
  return sameDay
    ? d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })
    : d.toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

export interface FileMarker {
  id: string;
  name: string;
  size: number;
  mime: string;
}

/** A file message's text "[FILE:<id>:<name>:<size>:<mime>]"; the name may hold colons. */
export function parseFileMarker(text: string): FileMarker | null {
  const m = /^\[FILE:([^:]+):(.*):(\d+):([^:\]]*)\]$/s.exec(text);
  if (!m) return null;
  return { id: m[1], name: m[2], size: Number(m[3]), mime: m[4] };
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MiB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GiB`;
}
