// Messages on their way out. A message is "sending" until its route answers; only a
// successful answer makes it "sent", any failure makes it "failed" (and it can be sent
// again). Sent entries are dropped once the conversation shows them as stored.

export type SendState = "sending" | "sent" | "failed";

export interface OutgoingMessage {
  key: number;
  peer: string;
  text: string;
  state: SendState;
  error?: string;
  /** When the latest attempt started (ms since the epoch). */
  startedAt: number;
}

/** A message the conversation holds from this node. */
export interface StoredOwn {
  text: string;
  /** ms since the epoch */
  time: number;
}

type Sender = (peer: string, text: string) => Promise<unknown>;

export class Outbox {
  private items: OutgoingMessage[] = [];
  private nextKey = 1;
  private listeners = new Set<() => void>();
  private readonly sender: Sender;
  private readonly now: () => number;

  constructor(sender: Sender, now: () => number = Date.now) {
    this.sender = sender;
    this.now = now;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** The entries for one peer, oldest first. */
  forPeer(peer: string): OutgoingMessage[] {
    return this.items.filter((m) => m.peer === peer);
  }

  /** Starts a send; resolves once the route answered, with the entry's final state. */
  send(peer: string, text: string): Promise<SendState> {
    const item: OutgoingMessage = { key: this.nextKey++, peer, text, state: "sending", startedAt: this.now() };
    this.items = [...this.items, item];
    this.changed();
    return this.run(item.key);
  }

  /** Sends a failed entry again; other entries are left alone. */
  retry(key: number): Promise<SendState> {
    const item = this.items.find((m) => m.key === key);
    if (!item || item.state !== "failed") return Promise.resolve(item ? item.state : "failed");
    this.update(key, { state: "sending", error: undefined, startedAt: this.now() });
    return this.run(key);
  }

  /** Drops a failed entry the user gave up on. */
  discard(key: number): void {
    this.items = this.items.filter((m) => m.key !== key);
    this.changed();
  }

  /**
   * Drops the sent entries of `peer` that the conversation now holds: each entry takes
   * one stored message of its text stored since its attempt started (a minute of slack).
   */
  settle(peer: string, stored: StoredOwn[]): void {
    const pool = [...stored];
    const keep = this.items.filter((m) => {
      if (m.peer !== peer || m.state !== "sent") return true;
      const at = pool.findIndex((s) => s.text === m.text && s.time >= m.startedAt - 60_000);
      if (at < 0) return true;
      pool.splice(at, 1);
      return false;
    });
    if (keep.length !== this.items.length) {
      this.items = keep;
      this.changed();
    }
  }

  private async run(key: number): Promise<SendState> {
    const item = this.items.find((m) => m.key === key);
    if (!item) return "failed";
    try {
      await this.sender(item.peer, item.text);
      this.update(key, { state: "sent" });
      return "sent";
    } catch (e) {
      this.update(key, { state: "failed", error: e instanceof Error ? e.message : String(e) });
      return "failed";
    }
  }

  private update(key: number, change: Partial<OutgoingMessage>) {
    this.items = this.items.map((m) => (m.key === key ? { ...m, ...change } : m));
    this.changed();
  }

  private changed() {
    for (const fn of this.listeners) fn();
  }
}
