import { describe, expect, it } from "vitest";
import type { GameState, PokerPlayer } from "../src/api";
import { validActions } from "../src/screens/games";

const player = (p: Partial<PokerPlayer>): PokerPlayer => ({
  peer_id: "me",
  domain: "",
  seat_index: 0,
  chips: 1000,
  current_bet: 0,
  total_bet: 0,
  status: "active",
  is_dealer: false,
  is_small_blind: false,
  is_big_blind: false,
  is_current_turn: true,
  ...p,
});

const state = (s: Partial<GameState>): GameState =>
  ({ phase: "pre-flop", current_bet: 0, big_blind: 20, small_blind: 10, pot: 0, players: [], ...s }) as GameState;

describe("validActions", () => {
  it.each([
    ["facing a bet", state({ current_bet: 20 }), player({ current_bet: 10 }), { check: false, call: true, raise: true, toCall: 10, minRaise: 40, maxRaise: 1010 }],
    ["nothing to call", state({ current_bet: 20 }), player({ current_bet: 20 }), { check: true, call: false, raise: true, toCall: 0 }],
    ["call caps at the stack", state({ current_bet: 500 }), player({ chips: 100 }), { call: true, raise: false, toCall: 100, allIn: true }],
    ["not this player's turn", state({ current_bet: 20 }), player({ is_current_turn: false }), { fold: false, call: false, allIn: false }],
    ["folded", state({}), player({ status: "folded" }), { fold: false, check: false }],
    ["between hands", state({ phase: "showdown" }), player({}), { fold: false, allIn: false }],
  ])("%s", (_n, s, me, want) => {
    expect(validActions(s, me)).toMatchObject(want);
  });
});
