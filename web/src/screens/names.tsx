import { useState } from "preact/hooks";
import * as api from "../api";
import type { DomainEntry } from "../api";
import { bareName, formatTime, fullName, shortId } from "../lib/format";
import { usePolled } from "../lib/poll";
import { useApp } from "../store";
import { ActionResult, Card, ErrorLine, Field, useAction, Head } from "../ui";

const POLL_MS = 20000;

export function Names() {
  const { info, isAdmin, refreshNames } = useApp();
  const [name, setName] = useState("");
  const [filter, setFilter] = useState("");
  const act = useAction();
  const adminAct = useAction();

  const { value: list, error, reload: refresh } = usePolled<Record<string, DomainEntry>>(api.domains, POLL_MS);

  const own = info?.domain ?? "";
  const entries = Object.entries(list ?? {})
    .filter(([n]) => bareName(n).includes(bareName(filter)))
    .sort(([a], [b]) => a.localeCompare(b));

  return (
    <div class="screen">
      <h1>Names</h1>
      <Card title="Your name">
        {own ? (
          <>
            <p class="big" data-testid="own-name">
              {fullName(own)}
            </p>
            <button
              type="button"
              class="ghost danger"
              disabled={act.busy}
              onClick={() => {
                if (!confirm(`Delete ${fullName(own)}? Anyone may register it afterwards.`)) return;
                void act.run(
                  async () => {
                    await api.deleteDomain();
                    await refresh();
                    refreshNames();
                  },
                  () => `Deleted ${fullName(own)}`,
                );
              }}
            >
              Delete my name
            </button>
          </>
        ) : (
          <form
            class="inline-form"
            onSubmit={(e) => {
              e.preventDefault();
              const n = name.trim().replace(/\.tovr$/i, "");
              if (!n) return;
              void act.run(
                async () => {
                  await api.registerDomain(n);
                  setName("");
                  await refresh();
                  refreshNames();
                },
                () => `Registered ${n}.tovr`,
              );
            }}
          >
            <Field label="Name" value={name} onValue={setName} hint="Letters, digits and hyphens; .tovr is added" />
            <button type="submit" disabled={act.busy || !name.trim()}>
              Register
            </button>
            {act.busy && <span class="muted">Registering on the chain… this can take a minute.</span>}
          </form>
        )}
        <ActionResult error={act.error} done={act.done} />
      </Card>
      <Card title="All names">
        <Field label="Filter names" value={filter} onValue={setFilter} type="search" />
        <ErrorLine error={error} />
        {list && entries.length === 0 && <p class="muted">No names.</p>}
        {entries.length > 0 && (
          <table class="table" aria-label="Registered names">
            <Head cols={["Name", "Owner", "Wallet"]} actions={isAdmin} />
            <tbody>
              {entries.map(([n, e]) => (
                <tr key={n}>
                  <td>{fullName(n)}</td>
                  <td>
                    <code title={e.peerId}>{shortId(e.peerId)}</code>
                  </td>
                  <td>
                    <code title={e.evmAddress}>{shortId(e.evmAddress)}</code>
                  </td>
                  {isAdmin && (
                    <td class="right">
                      <button
                        type="button"
                        class="small ghost danger"
                        aria-label={`Remove ${fullName(n)}`}
                        onClick={() => {
                          if (!confirm(`Remove ${fullName(n)} from the registry?`)) return;
                          void adminAct.run(
                            async () => {
                              await api.adminDeleteDomain(n);
                              await refresh();
                            },
                            () => `Removed ${fullName(n)}`,
                          );
                        }}
                      >
                        Remove
                      </button>
                    </td>
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <ActionResult error={adminAct.error} done={adminAct.done} />
      </Card>
      {isAdmin && <DomainPayments />}
    </div>
  );
}

function DomainPayments() {
  const { value: data, error, reload: load } = usePolled(api.domainPayments, 60000);
  const act = useAction();
  const unseen = data?.payments.filter((p) => !p.seen).length ?? 0;
  return (
    <Card
      title="Domain sales"
      actions={
        unseen > 0 && (
          <button type="button" class="small ghost" onClick={() => act.run(async () => { await api.markPaymentsSeen(); await load(); })}>
            Mark all seen
          </button>
        )
      }
    >
      <ErrorLine error={error} />
      {data && (
        <p>
          {data.totalOrders ?? 0} orders · {data.totalDomains ?? 0} names · {data.totalPayments ?? 0} paid in total
        </p>
      )}
      {data && data.payments.length > 0 && (
        <table class="table">
          <Head cols={["Name", "Buyer", "Amount", "When", "Seen"]} />
          <tbody>
            {data.payments.map((p) => (
              <tr key={p.orderId}>
                <td>{p.domain}</td>
                <td>
                  <code title={p.buyerPeerId}>{shortId(p.buyerPeerId)}</code>
                </td>
                <td>{p.amount}</td>
                <td>{formatTime(p.timestamp)}</td>
                <td>{p.seen ? "yes" : <strong>new</strong>}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ActionResult error={act.error} done={null} />
    </Card>
  );
}
