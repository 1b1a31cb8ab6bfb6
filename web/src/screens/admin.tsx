import { useEffect, useState } from "preact/hooks";
import * as api from "../api";
import type { Bootnode, Forwarded } from "../api";
import { shortId } from "../lib/format";
import { useApp, PAGES } from "../store";
import { ActionResult, Card, Check, ErrorLine, Field, Select, errorText, useAction, Head } from "../ui";

const forwardedText = (f: Forwarded) =>
  `Saved; ${f.bootnodesUpdated} bootnode${f.bootnodesUpdated === 1 ? "" : "s"} updated` + (f.lastError ? ` (last error: ${f.lastError})` : "");

export function Admin() {
  const { info } = useApp();
  const main = !!info?.is_main_admin;
  return (
    <div class="screen">
      <h1>Administration</h1>
      <Bootnodes />
      {main && <PageVisibility />}
      <div class="grid2">
        {main && <SubAdmins />}
        <Bans />
      </div>
      <ContractConsole />
    </div>
  );
}

function Bootnodes() {
  const [list, setList] = useState<Bootnode[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [activities, setActivities] = useState<Record<string, { action: string; target: string }>>({});
  const [consoleOf, setConsoleOf] = useState<{ peer: string; logs: string[] } | null>(null);
  const [aliasEdit, setAliasEdit] = useState<{ peer: string; alias: string } | null>(null);
  const act = useAction();
  const load = async () => {
    try {
      const r = await api.adminBootnodes();
      setList(r.bootnodes ?? []);
      setListError(r.error ?? null);
      setActivities(await api.adminActivities());
    } catch (e) {
      setListError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);
  const label = (b: Bootnode) => b.alias || shortId(b.peerId);
  return (
    <Card
      title="Bootnodes"
      actions={
        <button type="button" class="small ghost" onClick={() => void load()}>
          Refresh bootnodes
        </button>
      }
    >
      <ErrorLine error={listError} />
      {list === null && !listError && <p class="muted">Asking the bootnodes…</p>}
      {list && list.length === 0 && !listError && <p class="muted">No bootnodes are listed.</p>}
      {list && list.length > 0 && (
        <table class="table">
          <Head cols={["Bootnode", "Status", "Version", "Activity"]} actions />
          <tbody>
            {list.map((b) => (
              <tr key={b.peerId}>
                <td>
                  {aliasEdit?.peer === b.peerId ? (
                    <form
                      class="row"
                      onSubmit={(e) => {
                        e.preventDefault();
                        void act.run(async () => {
                          const r = await api.adminSetAlias(b.peerId, aliasEdit.alias);
                          setAliasEdit(null);
                          await load();
                          return r;
                        }, forwardedText);
                      }}
                    >
                      <Field label="Alias" value={aliasEdit.alias} onValue={(v) => setAliasEdit({ peer: b.peerId, alias: v })} />
                      <button type="submit" class="small">
                        Save alias
                      </button>
                    </form>
                  ) : (
                    <>
                      <strong>{label(b)}</strong>
                      <br />
                      <code class="muted" title={b.peerId}>
                        {shortId(b.peerId)}
                      </code>
                    </>
                  )}
                </td>
                <td>
                  <span class={"pill " + (b.status === "online" ? "ok" : "warn")}>{b.status}</span>
                  {b.status === "online" && <span class="muted"> {b.latency} ms</span>}
                </td>
                <td>{b.version}</td>
                <td>{activities[b.peerId] ? `${activities[b.peerId].action} ${activities[b.peerId].target}` : "—"}</td>
                <td class="row">
                  <button type="button" class="small ghost" aria-label={`Ping ${label(b)}`} onClick={() => act.run(() => api.adminPingBootnode(b.peerId), (r) => (r.online ? `${label(b)} answered in ${r.latency} ms` : `${label(b)} is offline`))}>
                    Ping
                  </button>
                  <button type="button" class="small ghost" aria-label={`Rename ${label(b)}`} onClick={() => setAliasEdit({ peer: b.peerId, alias: b.alias })}>
                    Alias
                  </button>
                  <button
                    type="button"
                    class="small ghost"
                    aria-label={`Console of ${label(b)}`}
                    onClick={() => act.run(async () => setConsoleOf({ peer: b.peerId, logs: await api.adminBootnodeConsole(b.peerId) }))}
                  >
                    Console
                  </button>
                  <button
                    type="button"
                    class="small ghost"
                    aria-label={`Check update of ${label(b)}`}
                    onClick={() =>
                      act.run(() => api.adminCheckBootnodeUpdate(b.peerId), (r) =>
                        r.updateAvailable ? `${label(b)}: ${r.currentVersion} → ${r.latestVersion} available` : `${label(b)}: ${r.currentVersion}, no update`,
                      )
                    }
                  >
                    Check update
                  </button>
                  <button
                    type="button"
                    class="small ghost"
                    aria-label={`Update ${label(b)}`}
                    onClick={() => confirm(`Update ${label(b)}?`) && act.run(() => api.adminUpdateBootnode(b.peerId), (r) => r.message)}
                  >
                    Update
                  </button>
                  <button
                    type="button"
                    class="small ghost danger"
                    aria-label={`Restart ${label(b)}`}
                    onClick={() => confirm(`Restart ${label(b)}?`) && act.run(() => api.adminRestartBootnode(b.peerId), (r) => r.message)}
                  >
                    Restart
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ActionResult error={act.error} done={act.done} />
      {consoleOf && (
        <section aria-label="Bootnode console">
          <div class="card-head">
            <h3>Console of {shortId(consoleOf.peer)}</h3>
            <button type="button" class="small ghost" onClick={() => setConsoleOf(null)}>
              Close console
            </button>
          </div>
          <pre class="console" tabIndex={0}>
            {consoleOf.logs.join("\n")}
          </pre>
        </section>
      )}
    </Card>
  );
}

function PageVisibility() {
  const [pages, setPages] = useState<Record<string, boolean>>({});
  const act = useAction();
  useEffect(() => {
    void act.run(async () => setPages(await api.pageVisibility()));
  }, []);
  return (
    <Card title="Page visibility">
      <p class="muted">Hidden pages disappear from every user's app on this network.</p>
      <div class="checks">
        {PAGES.filter((p) => p.hideable).map((p) => (
          <Check
            key={p.key}
            label={`Show ${p.label}`}
            checked={pages[p.key] !== false}
            onChange={(v) =>
              void act.run(async () => {
                const r = await api.adminSetPage(p.key, v);
                setPages(await api.pageVisibility());
                return r;
              }, forwardedText)
            }
          />
        ))}
      </div>
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}

function SubAdmins() {
  const [list, setList] = useState<string[]>([]);
  const [peer, setPeer] = useState("");
  const act = useAction();
  const load = async () => setList(await api.adminSubAdmins());
  useEffect(() => {
    void act.run(load);
  }, []);
  return (
    <Card title="Sub-administrators">
      {list.length === 0 && <p class="muted">None.</p>}
      <ul class="plain list">
        {list.map((id) => (
          <li key={id} class="note">
            <code class="wrap">{id}</code>
            <button
              type="button"
              class="small ghost danger"
              aria-label={`Remove sub-administrator ${shortId(id)}`}
              onClick={() =>
                act.run(async () => {
                  const r = await api.adminSetSubAdmin(id, false);
                  await load();
                  return r;
                }, forwardedText)
              }
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          const id = peer.trim();
          if (!id) return;
          void act.run(async () => {
            const r = await api.adminSetSubAdmin(id, true);
            setPeer("");
            await load();
            return r;
          }, forwardedText);
        }}
      >
        <Field label="Sub-administrator peer ID" value={peer} onValue={setPeer} />
        <button type="submit" disabled={act.busy || !peer.trim()}>
          Add sub-administrator
        </button>
      </form>
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}

function Bans() {
  const [peer, setPeer] = useState("");
  const act = useAction();
  const run = (ban: boolean) => {
    const id = peer.trim();
    if (!id) return;
    void act.run(() => (ban ? api.adminBan(id) : api.adminUnban(id)), () => `${ban ? "Banned" : "Unbanned"} ${shortId(id)}`);
  };
  return (
    <Card title="Bans">
      <Field label="Peer ID to ban or unban" value={peer} onValue={setPeer} />
      <div class="row">
        <button type="button" class="danger" disabled={act.busy || !peer.trim()} onClick={() => run(true)}>
          Ban peer
        </button>
        <button type="button" class="ghost" disabled={act.busy || !peer.trim()} onClick={() => run(false)}>
          Unban peer
        </button>
        {act.busy && <span class="muted">Writing to the chain…</span>}
      </div>
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}

function ContractConsole() {
  const [contract, setContract] = useState("domains");
  const [fn, setFn] = useState("totalDomains");
  const [args, setArgs] = useState("");
  const [result, setResult] = useState<string | null>(null);
  const [argError, setArgError] = useState<string | null>(null);
  const act = useAction();
  const parsedArgs = (): unknown[] | null => {
    const t = args.trim();
    if (!t) return [];
    try {
      const v = JSON.parse(t.startsWith("[") ? t : `[${t}]`);
      return Array.isArray(v) ? v : null;
    } catch {
      return null;
    }
  };
  const run = (write: boolean) => {
    const a = parsedArgs();
    if (!a) {
      setArgError('Arguments are a JSON list, such as ["alice"]');
      return;
    }
    setArgError(null);
    void act.run(async () => {
      const r = write ? await api.contractWrite(contract, fn.trim(), a) : await api.contractRead(contract, fn.trim(), a);
      setResult(JSON.stringify(r, null, 2));
    });
  };
  return (
    <Card title="Contract console">
      <div class="inline-form">
        <Select
          label="Contract"
          value={contract}
          onValue={setContract}
          options={[
            { value: "domains", label: "Domain registry" },
            { value: "managePeers", label: "Peer management" },
          ]}
        />
        <Field label="Function" value={fn} onValue={setFn} />
        <Field label="Arguments" value={args} onValue={setArgs} hint='JSON list, e.g. ["alice"]' />
        <button type="button" disabled={act.busy || !fn.trim()} onClick={() => run(false)}>
          Read
        </button>
        <button type="button" class="danger" disabled={act.busy || !fn.trim()} onClick={() => confirm(`Write ${fn}?`) && run(true)}>
          Write
        </button>
      </div>
      <ErrorLine error={argError} />
      <ActionResult error={act.error} done={null} />
      {result !== null && (
        <pre class="console" tabIndex={0} aria-label="Contract result">
          {result}
        </pre>
      )}
    </Card>
  );
}
