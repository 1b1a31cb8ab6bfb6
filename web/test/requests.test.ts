import { describe, expect, it } from "vitest";
import type { DMMessage, PendingDM } from "../src/api";
import { requestsOf } from "../src/lib/requests";

const SELF = "12D3KooWSelf";
const msg = (from: string, message: string): DMMessage => ({ from, nick: "", message, timestamp: "" });
const pending = (peer: string, ...messages: DMMessage[]): PendingDM => ({ peer_id: peer, domain: "", messages });

describe("requestsOf", () => {
  it("keeps conversations with a message from the peer and drops those of own messages only", () => {
    const list = [
      pending("12D3KooWWriter", msg("12D3KooWWriter", "hello")),
      pending("12D3KooWOnlyFiles", msg(SELF, "[FILE:1:a.txt:3:text/plain]")),
      pending("12D3KooWBoth", msg(SELF, "[FILE:2:b.txt:3:text/plain]"), msg("12D3KooWBoth", "thanks")),
      pending("12D3KooWEmpty"),
    ];
    expect(requestsOf(list).map((p) => p.peer_id)).toEqual(["12D3KooWWriter", "12D3KooWBoth"]);
  });
});
