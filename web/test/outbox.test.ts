import { describe, expect, it } from "vitest";
import { Outbox } from "../src/lib/outbox";
import { bareName, formatTokens, fullName, parseFileMarker, peerLabel, validAmount } from "../src/lib/format";

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("Outbox", () => {
  it("shows sending until the route answers, and sent only after success", async () => {
    const d = deferred();
    const box = new Outbox(() => d.promise);
    const done = box.send("peerB", "hello");
    expect(box.forPeer("peerB").map((m) => m.state)).toEqual(["sending"]);
    await Promise.resolve();
    expect(box.forPeer("peerB")[0].state).toBe("sending");
    d.resolve();
    expect(await done).toBe("sent");
    expect(box.forPeer("peerB")[0].state).toBe("sent");
  });

  it("marks a refused or unanswered send failed with the route's text, and a retry sends again", async () => {
    let calls = 0;
    const box = new Outbox(async () => {
      calls++;
      if (calls === 1) throw new Error("failed to deliver: peer unreachable");
    });
    expect(await box.send("peerB", "hi")).toBe("failed");
    const [m] = box.forPeer("peerB");
    expect(m.state).toBe("failed");
    expect(m.error).toBe("failed to deliver: peer unreachable");
    const again = box.retry(m.key);
    expect(box.forPeer("peerB")[0].state).toBe("sending");
    expect(await again).toBe("sent");
    expect(calls).toBe(2);
  });

  it("retries only failed entries and keeps other peers apart", async () => {
    const box = new Outbox(async (peer) => {
      if (peer === "bad") throw new Error("no");
    });
    await box.send("good", "a");
    await box.send("bad", "b");
    const sent = box.forPeer("good")[0];
    expect(await box.retry(sent.key)).toBe("sent");
    expect(box.forPeer("bad").map((m) => m.state)).toEqual(["failed"]);
    box.discard(box.forPeer("bad")[0].key);
    expect(box.forPeer("bad")).toEqual([]);
  });

  it("drops a sent entry once the conversation stores it, one stored copy per entry", async () => {
    let now = 1_000_000;
    const box = new Outbox(async () => undefined, () => now);
    await box.send("p", "same");
    await box.send("p", "same");
    box.settle("p", [{ text: "same", time: now - 3_600_000 }]);
    expect(box.forPeer("p")).toHaveLength(2);
    box.settle("p", [{ text: "same", time: now + 10 }]);
    expect(box.forPeer("p")).toHaveLength(1);
    now += 5;
    box.settle("p", [
      { text: "same", time: 1_000_010 },
      { text: "same", time: 1_000_020 },
    ]);
    expect(box.forPeer("p")).toHaveLength(0);
  });

  it("never settles entries still sending or failed", async () => {
    const d = deferred();
    const box = new Outbox(() => d.promise);
    void box.send("p", "x");
    box.settle("p", [{ text: "x", time: Date.now() + 1 }]);
    expect(box.forPeer("p")[0].state).toBe("sending");
    d.reject(new Error("timeout"));
    await new Promise((r) => setTimeout(r, 0));
    box.settle("p", [{ text: "x", time: Date.now() + 1 }]);
    expect(box.forPeer("p")[0].state).toBe("failed");
  });
});

describe("format", () => {
  it.each([
    ["1500000000000000000", "1.5"],
    ["1000000000000000000000", "1000"],
    ["1", "0"],
    ["", "0"],
    ["abc", "0"],
  ])("formatTokens(%s) = %s", (units, text) => expect(formatTokens(units)).toBe(text));

  it.each([
    ["1.5", true],
    ["0.000000000000000001", true],
    ["0", false],
    ["1.", false],
    ["-1", false],
    ["1e3", false],
    ["0.0000000000000000001", false],
  ])("validAmount(%s) = %s", (t, ok) => expect(validAmount(t)).toBe(ok));

  it("shows names with one .tovr ending whichever form the route gave", () => {
    expect(["alice", "alice.tovr", " Alice.TOVR "].map(fullName)).toEqual(["alice.tovr", "alice.tovr", "Alice.TOVR"]);
    expect(["alice", "alice.tovr", "Alice.TOVR"].map(bareName)).toEqual(["alice", "alice", "alice"]);
    expect(peerLabel("12D3KooWabcdefghijklmnop", "bob.tovr")).toBe("bob.tovr");
    expect(peerLabel("12D3KooWabcdefghijklmnop", "")).toBe("12D3Ko…klmnop");
  });

  it("reads file markers whose names hold colons", () => {
    expect(parseFileMarker("[FILE:abc-1:a:b.txt:12:text/plain]")).toEqual({ id: "abc-1", name: "a:b.txt", size: 12, mime: "text/plain" });
    expect(parseFileMarker("hello [FILE:x]")).toBeNull();
  });
});
