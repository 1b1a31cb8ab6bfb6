import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import * as api from "../api";
import type { Card as PCard, GameState, PokerPlayer, TableInfo } from "../api";
import { peerLabel } from "../lib/format";
import { usePolled } from "../lib/poll";
import { useApp } from "../store";
import { ActionResult, Card, ErrorLine, Field, errorText, useAction, Head } from "../ui";

const LOBBY_POLL_MS = 10000;
const TABLE_KEY = "quorvane.pokerTable";
const SUIT: Record<string, { sym: string; red: boolean; name: string }> = {
  hearts: { sym: "♥", red: true, name: "hearts" },
  diamonds: { sym: "♦", red: true, name: "diamonds" },
  clubs: { sym: "♣", red: false, name: "clubs" },
  spades: { sym: "♠", red: false, name: "spades" },
};

function CardFace({ card }: { card: PCard | null }) {
  if (!card) return <span class="pcard back" role="img" aria-label="hidden card" />;
  const s = SUIT[card.suit] ?? { sym: "?", red: false, name: card.suit };
  return (
    <span class={"pcard" + (s.red ? " red" : "")} role="img" aria-label={`${card.rank} of ${s.name}`}>
      {card.rank}
      {s.sym}
    </span>
  );
}

export function Games() {
  const [table, setTable] = useState<string>(() => sessionStorage.getItem(TABLE_KEY) ?? "");
  const openTable = (id: string) => {
    setTable(id);
    if (id) sessionStorage.setItem(TABLE_KEY, id);
    else sessionStorage.removeItem(TABLE_KEY);
  };
  return (
    <div class="screen">
      <h1>Games</h1>
      {table ? <Table id={table} onClose={() => openTable("")} /> : <Lobby onOpen={openTable} />}
    </div>
  );
}

function Lobby({ onOpen }: { onOpen: (id: string) => void }) {
  const [name, setName] = useState("");
  const [sb, setSb] = useState("10");
  const [bb, setBb] = useState("20");
  const [maxPlayers, setMaxPlayers] = useState("6");
  const [buyIn, setBuyIn] = useState("");
  const act = useAction();

  const { value: tables, error, reload: load } = usePolled(api.pokerTables, LOBBY_POLL_MS);

  const join = (t: TableInfo) =>
    act.run(async () => {
      const amount = Number(buyIn) > 0 ? Math.floor(Number(buyIn)) : 0;
      await api.pokerJoin(t.table_id, -1, amount);
      onOpen(t.table_id);
    });

  return (
    <>
      <Card title="Texas Hold'em tables">
        <ErrorLine error={error} />
        {tables && tables.length === 0 && <p class="muted">No tables yet. Create one below.</p>}
        {tables && tables.length > 0 && (
          <table class="table">
            <Head cols={["Table", "Blinds", "Buy-in", "Players", "Status"]} actions />
            <tbody>
              {tables.map((t) => (
                <tr key={t.table_id}>
                  <td>{t.name}</td>
                  <td>
                    {t.small_blind}/{t.big_blind}
                  </td>
                  <td>
                    {t.min_buy_in}–{t.max_buy_in}
                  </td>
                  <td>
                    {t.player_count}/{t.max_players}
                  </td>
                  <td>{t.status}</td>
                  <td class="right row">
                    <button type="button" class="small" aria-label={`Join ${t.name}`} disabled={act.busy} onClick={() => void join(t)}>
                      Join
                    </button>
                    <button type="button" class="small ghost" aria-label={`Watch ${t.name}`} onClick={() => onOpen(t.table_id)}>
                      Watch
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <Field label="Buy-in" value={buyIn} onValue={setBuyIn} inputMode="numeric" hint="Chips to bring; empty for the table's middle buy-in" />
        <ActionResult error={act.error} done={act.done} />
      </Card>
      <Card title="Create a table">
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            const small = Math.floor(Number(sb)) || 0;
            const big = Math.floor(Number(bb)) || 0;
            void act.run(async () => {
              const r = await api.pokerCreate({
                name: name.trim(),
                small_blind: small,
                big_blind: big,
                min_buy_in: big * 20,
                max_buy_in: big * 100,
                max_players: Math.floor(Number(maxPlayers)) || 0,
              });
              setName("");
              await load();
              await api.pokerJoin(r.table_id, -1, 0);
              onOpen(r.table_id);
            });
          }}
        >
          <Field label="Table name" value={name} onValue={setName} />
          <Field label="Small blind" value={sb} onValue={setSb} inputMode="numeric" />
          <Field label="Big blind" value={bb} onValue={setBb} inputMode="numeric" />
          <Field label="Seats" value={maxPlayers} onValue={setMaxPlayers} inputMode="numeric" />
          <button type="submit" disabled={act.busy || !name.trim()}>
            Create table
          </button>
        </form>
      </Card>
    </>
  );
}

/**
 * The betting round the app has watched: its hand and phase, the current bet last seen and
 * the largest raise seen in it. The table's least raise is the current bet plus the last
 * full raise of the round, which the state does not carry; the largest raise the app saw
 * is never below it (a snapshot it missed only makes it larger), so a raise the app offers
 * is one the table takes.
 */
export interface RaiseTrack {
  hand: number;
  phase: string;
  bet: number;
  step: number;
}

export function trackRaises(prev: RaiseTrack | null, s: GameState): RaiseTrack {
  const t: RaiseTrack =
    prev && prev.hand === s.hand_number && prev.phase === s.phase
      ? { ...prev }
      : // A round opens at the big blind before the flop and at nothing after it.
        { hand: s.hand_number, phase: s.phase, bet: s.phase === "pre-flop" ? s.big_blind : 0, step: s.big_blind };
  if (s.current_bet > t.bet) {
    t.step = Math.max(t.step, s.current_bet - t.bet);
    t.bet = s.current_bet;
  }
  return t;
}

/**
 * What the player whose turn it is may do, from the table's state and the largest raise
 * of the round so far (`raiseStep`, from `trackRaises`; the big blind when not known).
 */
export function validActions(s: GameState, me: PokerPlayer | undefined, raiseStep = 0) {
  const none = { fold: false, check: false, call: false, raise: false, allIn: false, toCall: 0, minRaise: 0, maxRaise: 0 };
  if (!me || !me.is_current_turn || me.status !== "active") return none;
  const phase = s.phase;
  if (phase === "waiting" || phase === "showdown") return none;
  const toCall = Math.max(0, s.current_bet - me.current_bet);
  const callAmount = Math.min(toCall, me.chips);
  const minRaise = Math.max(0, s.current_bet) + Math.max(s.big_blind, raiseStep);
  const maxRaise = me.current_bet + me.chips;
  return {
    fold: true,
    check: toCall === 0,
    call: toCall > 0 && me.chips > 0,
    raise: maxRaise >= minRaise && me.chips > toCall,
    allIn: me.chips > 0,
    toCall: callAmount,
    minRaise,
    maxRaise,
  };
}

/** Every chip at the table: the stacks, the bets of the round running, the pots. */
export function chipsOnTable(s: GameState) {
  const players = s.players ?? [];
  return (
    players.reduce((n, p) => n + p.chips + p.current_bet, 0) +
    s.pot +
    (s.side_pots ?? []).reduce((n, p) => n + p.amount, 0)
  );
}

function Table({ id, onClose }: { id: string; onClose: () => void }) {
  const { info, names } = useApp();
  const self = info?.peer_id ?? "";
  const [state, setState] = useState<GameState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [raise, setRaise] = useState("");
  const act = useAction();

  useEffect(() => {
    let stopped = false;
    void api
      .pokerState(id)
      .then((s) => !stopped && setState(s))
      .catch((e) => !stopped && setError(errorText(e)));
    const es = api.pokerEvents(id);
    es.addEventListener("state", (m) => {
      try {
        setState(JSON.parse((m as MessageEvent).data) as GameState);
        setError(null);
      } catch {
        // Not a state frame.
      }
    });
    return () => {
      stopped = true;
      es.close();
    };
  }, [id]);

  const players = [...(state?.players ?? [])].sort((a, b) => a.seat_index - b.seat_index);
  const me = players.find((p) => p.peer_id === self);
  const raises = useRef<RaiseTrack | null>(null);
  const raiseStep = useMemo(() => (state ? (raises.current = trackRaises(raises.current, state)).step : 0), [state]);
  const can = state ? validActions(state, me, raiseStep) : validActions({} as GameState, undefined);
  const phase = state?.phase ?? "";
  const act1 = (action: string, amount = 0) =>
    act.run(async () => {
      const r = await api.pokerAction(id, action, amount);
      if (r.state) setState(r.state);
    });
  const name = (p: { peer_id?: string; player_id?: string; domain: string }) => {
    const pid = p.peer_id ?? p.player_id ?? "";
    return pid === self ? "You" : p.domain ? p.domain : peerLabel(pid, names[pid]);
  };

  return (
    <section class="card" aria-label="Poker table">
      <header class="card-head">
        <h2>{state?.table_name ?? "Table"}</h2>
        <div class="row">
          {!me && (
            <button type="button" class="small" onClick={() => act.run(() => api.pokerJoin(id, -1, 0).then((r) => setState(r.state)))}>
              Take a seat
            </button>
          )}
          {me && (phase === "waiting" || phase === "showdown" || phase === "") && players.length >= 2 && (
            <button
              type="button"
              class="small"
              onClick={() =>
                act.run(async () => {
                  const r = await api.pokerStart(id);
                  if (r.state) setState(r.state);
                })
              }
            >
              Start hand
            </button>
          )}
          {me && (
            <button
              type="button"
              class="small ghost danger"
              onClick={() =>
                act.run(async () => {
                  await api.pokerLeave(id);
                  onClose();
                })
              }
            >
              Leave table
            </button>
          )}
          <button type="button" class="small ghost" onClick={onClose}>
            Back to lobby
          </button>
        </div>
      </header>
      <ErrorLine error={error} />
      {state && (
        <div class="felt">
          <div class="board">
            <div>
              <div class="muted">Board</div>
              <div class="cards" role="group" aria-label="Board cards">
                {(state.community_cards ?? []).map((c, i) => (
                  <CardFace key={i} card={c} />
                ))}
                {(state.community_cards ?? []).length === 0 && <span class="muted">—</span>}
              </div>
            </div>
            <div>
              <div class="muted">Pot</div>
              <strong data-testid="pot">{state.pot}</strong>
              {state.side_pots && state.side_pots.length > 0 && (
                <span class="muted"> (side pots: {state.side_pots.map((p) => p.amount).join(", ")})</span>
              )}
            </div>
            <div>
              <div class="muted">Phase</div>
              <strong data-testid="phase">{phase}</strong> · hand {state.hand_number}
            </div>
            <div>
              <div class="muted">Blinds</div>
              {state.small_blind}/{state.big_blind}
            </div>
            <div>
              <div class="muted">Chips on the table</div>
              <span data-testid="stack-total">{chipsOnTable(state)}</span>
            </div>
          </div>
          <ul class="plain seats" aria-label="Seats">
            {players.map((p) => (
              <li
                key={p.peer_id}
                class={"seat" + (p.is_current_turn ? " turn" : "") + (p.peer_id === self ? " me" : "") + (p.status === "folded" ? " folded" : "")}
                aria-label={`Seat ${p.seat_index + 1}: ${name(p)}`}
              >
                <div>
                  <strong>{name(p)}</strong> {p.is_dealer && <span title="dealer">(D)</span>}
                  {p.is_small_blind && <span> SB</span>}
                  {p.is_big_blind && <span> BB</span>}
                </div>
                <div class="cards">
                  {p.hole_cards && p.hole_cards.length > 0
                    ? p.hole_cards.map((c, i) => <CardFace key={i} card={c} />)
                    : phase !== "waiting" && p.status !== "folded" && [<CardFace key={0} card={null} />, <CardFace key={1} card={null} />]}
                </div>
                <div>
                  Stack <span data-testid="stack">{p.chips}</span>
                  {p.current_bet > 0 && <span> · bet {p.current_bet}</span>}
                </div>
                <div class="muted">
                  {p.status}
                  {p.is_current_turn ? " · to act" : ""}
                </div>
              </li>
            ))}
          </ul>
          {me && players.length < 2 && <p class="muted">Waiting for another player to join…</p>}
          {state.winners && state.winners.length > 0 && (
            <div role="status" class="winners">
              <h3>Winners</h3>
              <ul>
                {state.winners.map((w, i) => (
                  <li key={i}>
                    {name(w)} wins {w.amount}
                    {w.hand_rank ? ` with ${w.hand_rank}` : ""}
                    {w.pot_type && w.pot_type !== "main" ? ` (${w.pot_type})` : ""}
                  </li>
                ))}
              </ul>
            </div>
          )}
          {me && (
            <div class="actions" role="group" aria-label="Your actions">
              <button type="button" disabled={!can.fold || act.busy} onClick={() => void act1("fold")}>
                Fold
              </button>
              <button type="button" disabled={!can.check || act.busy} onClick={() => void act1("check")}>
                Check
              </button>
              <button type="button" disabled={!can.call || act.busy} onClick={() => void act1("call")}>
                Call{can.call ? ` ${can.toCall}` : ""}
              </button>
              <Field
                label={can.raise ? `Raise to (${can.minRaise}–${can.maxRaise})` : "Raise to"}
                value={raise}
                onValue={setRaise}
                inputMode="numeric"
              />
              <button
                type="button"
                disabled={!can.raise || act.busy}
                onClick={() => {
                  const n = Math.floor(Number(raise));
                  if (!(n >= can.minRaise && n <= can.maxRaise)) {
                    act.setError(`Raise to an amount from ${can.minRaise} to ${can.maxRaise}`);
                    return;
                  }
                  void act1("raise", n);
                }}
              >
                Raise
              </button>
              <button type="button" disabled={!can.allIn || act.busy} onClick={() => void act1("all-in")}>
                All-in
              </button>
            </div>
          )}
        </div>
      )}
      <ActionResult error={act.error} done={null} />
    </section>
  );
}
