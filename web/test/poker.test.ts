import { describe, expect, it } from "vitest";
import type { GameState, PokerPlayer } from "../src/api";
import { chipsOnTable, trackRaises, validActions, type RaiseTrack } from "../src/screens/games";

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
    // A raise to 60 over nothing: the next raise must add 60 again, not the big blind.
    ["after a raise of 60", state({ phase: "flop", current_bet: 60 }), player({}), { call: true, raise: true, toCall: 60, minRaise: 120, maxRaise: 1000 }, 60],
    ["the least raise beyond the stack", state({ phase: "flop", current_bet: 60 }), player({ chips: 100 }), { call: true, raise: false, allIn: true }, 60],
  ])("%s", (_n, s, me, want, step = 0) => {
    expect(validActions(s, me, step)).toMatchObject(want);
  });
});

describe("trackRaises", () => {
  // The states of one hand as the app sees them, and the largest raise it then knows.
  const seen = (...states: Partial<GameState>[]) => {
    let t: RaiseTrack | null = null;
    return states.map((s) => (t = trackRaises(t, state({ hand_number: 1, ...s }))).step);
  };
  it.each([
    ["the blinds alone", [{ current_bet: 20 }], [20]],
    ["a raise to 60 before the flop adds 40", [{ current_bet: 20 }, { current_bet: 60 }], [20, 40]],
    ["a bet of 60 on the flop, then a raise to 180", [{ phase: "flop" }, { phase: "flop", current_bet: 60 }, { phase: "flop", current_bet: 180 }], [20, 60, 120]],
    ["a short all-in keeps the larger raise", [{ phase: "flop", current_bet: 100 }, { phase: "flop", current_bet: 130 }], [100, 100]],
    ["a new street starts again", [{ phase: "flop", current_bet: 200 }, { phase: "turn" }], [200, 20]],
    ["a new hand starts again", [{ phase: "flop", current_bet: 200 }, { phase: "flop", hand_number: 2 }], [200, 20]],
    // A missed state only makes the raise look larger, never smaller than the table's.
    ["a state missed in between", [{ phase: "flop" }, { phase: "flop", current_bet: 180 }], [20, 180]],
  ])("%s", (_n, states, want) => {
    expect(seen(...(states as Partial<GameState>[]))).toEqual(want);
  });
});

describe("chipsOnTable", () => {
  const seats = [player({ chips: 440, current_bet: 60 }), player({ peer_id: "b", chips: 380, current_bet: 120 }), player({ peer_id: "c", chips: 500 })];
  it.each([
    ["bets of the running round count", state({ players: seats, pot: 60 }), 1560],
    ["side pots count", state({ players: seats, pot: 60, side_pots: [{ amount: 40, eligible: ["b", "c"] }] }), 1600],
    ["no players yet", state({ players: null, pot: 0 }), 0],
  ])("%s", (_n, s, want) => {
    expect(chipsOnTable(s)).toBe(want);
  });
});
