import { useState } from "preact/hooks";
import * as api from "../api";
import type { AppNotification, Transaction } from "../api";
import { bareName, formatTime, formatTokens, fullName, shortId, validAmount } from "../lib/format";
import { usePoll } from "../lib/poll";
import { ActionResult, Card, ErrorLine, Field, errorText, useAction, Head } from "../ui";

const POLL_MS = 15000;

export function Wallet() {
  const [address, setAddress] = useState("");
  const [balances, setBalances] = useState<{ tovr_balance: string; eth_balance: string } | null>(null);
  const [faucet, setFaucet] = useState<{ available: boolean; has_claimed: boolean; balance: string } | null>(null);
  const [faucetError, setFaucetError] = useState<string | null>(null);
  const [history, setHistory] = useState<Transaction[]>([]);
  const [notes, setNotes] = useState<AppNotification[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [to, setTo] = useState("");
  const [amount, setAmount] = useState("");
  const [memo, setMemo] = useState("");
  const claim = useAction();
  const send = useAction();
  const noteAct = useAction();

  const refresh = async () => {
    try {
      const [w, b, t, n] = await Promise.all([api.wallet(), api.walletBalances(), api.transactions(), api.notifications()]);
      setAddress(w.address);
      setBalances(b);
      setHistory(t);
      setNotes(n);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
    try {
      setFaucet(await api.faucetStatus());
      setFaucetError(null);
    } catch (e) {
      setFaucetError(errorText(e));
    }
  };
  usePoll(refresh, POLL_MS);

  // A recipient typed as a name resolves to its owner's wallet.
  const [domainWallets, setDomainWallets] = useState<Record<string, string>>({});
  usePoll(async () => {
    const d = await api.domains();
    const m: Record<string, string> = {};
    for (const [name, e] of Object.entries(d)) if (e.evmAddress) m[bareName(name)] = e.evmAddress;
    setDomainWallets(m);
  }, 60000);

  const recipientIn = (wallets: Record<string, string>) => {
    const t = to.trim();
    if (/^0x[0-9a-fA-F]{40}$/.test(t)) return { address: t, domain: "" };
    const a = wallets[bareName(t)];
    return a ? { address: a, domain: fullName(bareName(t)) } : null;
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    let recipient = recipientIn(domainWallets);
    if (!recipient && to.trim()) {
      // The name may have been registered since the last refresh of the list.
      const fresh: Record<string, string> = {};
      try {
        for (const [name, entry] of Object.entries(await api.domains())) if (entry.evmAddress) fresh[bareName(name)] = entry.evmAddress;
      } catch (err) {
        send.setError(errorText(err));
        return;
      }
      setDomainWallets(fresh);
      recipient = recipientIn(fresh);
    }
    if (!recipient) {
      send.setError(`"${to.trim()}" is neither a wallet address nor a known name`);
      return;
    }
    if (!validAmount(amount)) {
      send.setError("Enter an amount such as 1.5");
      return;
    }
    const target = recipient;
    void send.run(
      async () => {
        const r = await api.sendTokens(target.address, amount.trim(), target.domain, memo.trim());
        setAmount("");
        setMemo("");
        await refresh();
        return r;
      },
      (r) => `Sent ${amount.trim()} TOVR · transaction ${shortId(r.txHash)}`,
    );
  };

  return (
    <div class="screen">
      <h1>Wallet</h1>
      <ErrorLine error={error} />
      <div class="grid2">
        <Card title="Balance">
          <p class="big" data-testid="token-balance">
            {balances ? formatTokens(balances.tovr_balance) : "…"} <span class="unit">TOVR</span>
          </p>
          <p class="muted">Gas: {balances ? formatTokens(balances.eth_balance, 6) : "…"} ETH</p>
          <p>
            <span class="muted">Address </span>
            <code class="wrap">{address || "…"}</code>
          </p>
        </Card>
        <Card title="Faucet">
          {faucet && (
            <p>
              {faucet.has_claimed
                ? "You have claimed from the faucet."
                : faucet.available
                  ? "The faucet can give you tokens to start with."
                  : "The faucet is empty right now."}
            </p>
          )}
          <ErrorLine error={faucetError} />
          <button
            type="button"
            disabled={claim.busy}
            onClick={() =>
              claim.run(
                async () => {
                  const r = await api.faucetClaim();
                  await refresh();
                  return r;
                },
                (r) => `Claimed · transaction ${shortId(r.txHash)}`,
              )
            }
          >
            Claim from faucet
          </button>
          <ActionResult error={claim.error} done={claim.done} />
        </Card>
      </div>
      <Card title="Send tokens">
        <form class="form-grid" onSubmit={(e) => void submit(e)}>
          <Field label="Recipient" value={to} onValue={setTo} hint="A name such as bob.tovr, or a 0x wallet address" />
          <Field label="Amount" value={amount} onValue={setAmount} inputMode="decimal" hint="TOVR, for example 1.5" />
          <Field label="Note" value={memo} onValue={setMemo} />
          <div class="form-actions">
            <button type="submit" disabled={send.busy}>
              Send tokens
            </button>
            {send.busy && <span class="muted">Sending…</span>}
          </div>
        </form>
        <ActionResult error={send.error} done={send.done} />
      </Card>
      <div class="grid2">
        <Card
          title="Notifications"
          actions={
            notes.length > 0 && (
              <button
                type="button"
                class="small ghost"
                onClick={() =>
                  noteAct.run(async () => {
                    await api.clearNotifications();
                    setNotes(await api.notifications());
                  })
                }
              >
                Clear notifications
              </button>
            )
          }
        >
          {notes.length === 0 && <p class="muted">No new notifications.</p>}
          <ul class="plain list">
            {notes.map((n) => (
              <li key={n.id} class="note">
                <div>
                  <strong>{n.title}</strong>
                  <p>{n.message}</p>
                  <small class="muted">
                    {n.amount ? `${formatTokens(n.amount)} TOVR · ` : ""}
                    {formatTime(n.timestamp)}
                  </small>
                </div>
                <button
                  type="button"
                  class="small ghost"
                  aria-label={`Mark read: ${n.title}`}
                  onClick={() =>
                    noteAct.run(async () => {
                      await api.markNotificationRead(n.id);
                      setNotes(await api.notifications());
                    })
                  }
                >
                  Mark read
                </button>
              </li>
            ))}
          </ul>
          <ActionResult error={noteAct.error} done={null} />
        </Card>
        <Card title="History">
          {history.length === 0 && <p class="muted">No transactions yet.</p>}
          {history.length > 0 && (
            <table class="table">
              <Head cols={["Type", "Amount", "With", "When"]} />
              <tbody>
                {history.map((t) => (
                  <tr key={t.tx_hash + t.type}>
                    <td>{t.type}</td>
                    <td>{formatTokens(t.amount)} TOVR</td>
                    <td title={t.address}>{t.domain ? fullName(t.domain) : shortId(t.address)}</td>
                    <td>{formatTime(t.timestamp)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Card>
      </div>
    </div>
  );
}
