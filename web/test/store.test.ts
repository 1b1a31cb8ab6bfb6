import { describe, expect, it } from "vitest";
import { PAGES, pageOf, pageState } from "../src/store";

const page = (key: string) => PAGES.find((p) => p.key === key)!;

describe("pageOf", () => {
  it.each([
    ["/", "home"],
    ["/messages", "messages"],
    ["/messages/12D3KooWPeer", "messages"],
    ["/calls?peer=12D3KooWPeer", "calls"],
    ["/games#table", "games"],
    ["/admin?x=/games", "admin"],
    ["/nowhere", "home"],
  ])("%s is %s", (path, key) => {
    expect(pageOf(path).key).toBe(key);
  });
});

describe("pageState", () => {
  it.each([
    // page, visibility, admin, state
    ["games", null, false, "unknown"],
    ["games", null, null, "unknown"],
    ["games", {}, null, "shown"],
    ["games", { games: true }, false, "shown"],
    ["games", { games: false }, false, "hidden"],
    ["games", { games: false }, true, "shown"],
    ["games", { games: false }, null, "unknown"],
    ["games", { calls: false }, false, "shown"],
    ["admin", { games: false }, null, "unknown"],
    ["admin", {}, false, "hidden"],
    ["admin", null, true, "shown"],
    ["home", null, null, "shown"],
    ["settings", null, false, "shown"],
  ] as const)("%s with %j, admin %s: %s", (key, visibility, admin, state) => {
    expect(pageState(page(key), visibility, admin)).toBe(state);
  });

  it("hides a hidden page's deeper paths too", () => {
    expect(pageState(pageOf("/games/table-1"), { games: false }, false)).toBe("hidden");
  });
});
