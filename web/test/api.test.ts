import { afterEach, describe, expect, it } from "vitest";
import * as api from "../src/api";
import { ApiError, readAnswer } from "../src/api";

const answer = (body: string, status = 200, type = "application/json") =>
  new Response(body, { status, headers: { "Content-Type": type } });

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError);
    return e as ApiError;
  }
  throw new Error("expected the call to fail");
}

describe("readAnswer", () => {
  it.each([
    ["JSON failure with status 200", answer('{"error":"message not found","success":false}\n'), "message not found", 200],
    [
      "JSON failure typed as plain text",
      answer('{"error":"you must register a domain to join rooms","success":false}\n', 200, "text/plain; charset=utf-8"),
      "you must register a domain to join rooms",
      200,
    ],
    ["plain-text refusal", answer("Method not allowed\n", 405, "text/plain; charset=utf-8"), "Method not allowed", 405],
    ["plain-text 404", answer("404 page not found\n", 404, "text/plain"), "404 page not found", 404],
    ["JSON error with a failure status", answer('{"error":"Admin access required","success":false}', 403), "Admin access required", 403],
    ["failure without a text", answer('{"success":false}'), "request failed (200)", 200],
    ["success that is not JSON", answer("<html>", 200, "text/html"), "<html>", 200],
  ])("%s gives the route's own text", async (_name, res, message, status) => {
    const e = await failure(readAnswer(res));
    expect(e.message).toBe(message);
    expect(e.status).toBe(status);
  });

  it("passes payloads through, arrays and objects without a success key included", async () => {
    expect(await readAnswer(answer('{"success":true,"fileId":"f1"}'))).toEqual({ success: true, fileId: "f1" });
    expect(await readAnswer(answer('[{"id":"poker"}]'))).toEqual([{ id: "poker" }]);
    expect(await readAnswer(answer('{"domains":{}}'))).toEqual({ domains: {} });
  });
});

describe("route calls", () => {
  afterEach(() => api.setFetch((i, init) => fetch(i, init)));

  it("posts JSON bodies to the route and reads the answer", async () => {
    const seen: { url: string; init?: RequestInit }[] = [];
    api.setFetch(async (url, init) => {
      seen.push({ url, init });
      return answer('{"success":true}');
    });
    await api.editDM("peerA", 3, "new text");
    expect(seen[0].url).toBe("/api/dm/edit-message");
    expect(seen[0].init?.method).toBe("POST");
    expect(JSON.parse(String(seen[0].init?.body))).toEqual({ peer_id: "peerA", message_index: 3, new_text: "new text" });
  });

  it("turns a transport failure into an ApiError", async () => {
    api.setFetch(async () => {
      throw new TypeError("Failed to fetch");
    });
    const e = await failure(api.sendDM("peerA", "hi"));
    expect(e.message).toBe("network error: Failed to fetch");
    expect(e.status).toBe(0);
  });

  it("treats null lists as empty", async () => {
    api.setFetch(async () => answer('{"notifications":null,"success":true}'));
    expect(await api.dmNotifications()).toEqual([]);
  });
});

describe("readEventStream", () => {
  it("splits frames that arrive in pieces", async () => {
    const enc = new TextEncoder();
    const parts = ['data: {"type":"start"}\n', '\ndata: {"type":"po', 'rt","port":22}\n\n: keepalive\n\n'];
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const p of parts) c.enqueue(enc.encode(p));
        c.close();
      },
    });
    const got: string[] = [];
    await api.readEventStream(body, (d) => got.push(d));
    expect(got).toEqual(['{"type":"start"}', '{"type":"port","port":22}']);
  });
});
