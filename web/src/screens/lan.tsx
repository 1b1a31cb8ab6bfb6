import { useEffect, useRef, useState } from "preact/hooks";
import * as api from "../api";
import type { Peer, PrivatePeersSettings } from "../api";
import { peerLabel } from "../lib/format";
import { usePoll } from "../lib/poll";
import { useApp } from "../store";
import { ActionResult, Card, ErrorLine, Field, Progress, errorText, useAction, Head } from "../ui";

export function Lan() {
  const { info, names } = useApp();
  const [settings, setSettings] = useState<PrivatePeersSettings | null>(null);
  const [adapter, setAdapter] = useState<{ exists: boolean; message?: string } | null>(null);
  const [peers, setPeers] = useState<Peer[]>([]);
  const [error, setError] = useState<string | null>(null);
  const act = useAction();

  const load = async () => {
    try {
      const [s, t, p] = await Promise.all([api.privatePeers(), api.tunCheck(), api.peers()]);
      setSettings(s);
      setAdapter(t);
      setPeers(p);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  usePoll(load, 15000);

  const self = peers.find((p) => p.id === info?.peer_id);
  const others = peers.filter((p) => p.id !== info?.peer_id && p.lanIP);

  return (
    <div class="screen">
      <h1>Virtual LAN</h1>
      <ErrorLine error={error} />
      <Card title="Network">
        <p>
          {settings?.tunEnabled ? "The virtual LAN is switched on." : "The virtual LAN is off."}{" "}
          {adapter && (adapter.exists ? "Its adapter is up." : adapter.message ?? "Its adapter is not there.")}
        </p>
        {self?.lanIP && (
          <p>
            Your LAN address: <code data-testid="own-lan-ip">{self.lanIP}</code>
          </p>
        )}
        {!settings?.enabled && <p class="muted">Peers' LAN addresses show in private-peers mode (Settings).</p>}
        <div class="row">
          {settings && !settings.tunEnabled && (
            <button
              type="button"
              disabled={act.busy}
              onClick={() =>
                act.run(async () => {
                  await api.savePrivatePeers({ ...settings, tunEnabled: true });
                  const r = await api.tunInit();
                  await load();
                  return r;
                }, (r) => r.message)
              }
            >
              Enable virtual LAN
            </button>
          )}
          {settings?.tunEnabled && !adapter?.exists && (
            <button type="button" disabled={act.busy} onClick={() => act.run(async () => { const r = await api.tunInit(); await load(); return r; }, (r) => r.message)}>
              Create adapter
            </button>
          )}
          {adapter?.exists && (
            <button type="button" class="ghost" disabled={act.busy} onClick={() => act.run(async () => { const r = await api.tunRecreate(); await load(); return r; }, (r) => r.message)}>
              Repair adapter
            </button>
          )}
        </div>
        <ActionResult error={act.error} done={act.done} />
      </Card>
      <Card title="Peers on the LAN">
        {others.length === 0 && <p class="muted">No peer LAN addresses known.</p>}
        {others.length > 0 && (
          <table class="table">
            <Head cols={["Peer", "LAN address", "Presence"]} actions />
            <tbody>
              {others.map((p) => (
                <tr key={p.id}>
                  <td>{peerLabel(p.id, p.domain || names[p.id])}</td>
                  <td>
                    <code>{p.lanIP}</code>
                  </td>
                  <td>{p.online ? "online" : "offline"}</td>
                  <td class="right">
                    <button type="button" class="small ghost" aria-label={`Ping ${p.lanIP}`} onClick={() => act.run(() => api.ping(p.lanIP!), (r) => r.message)}>
                      Ping
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      <PortScan />
      <LanBrowser />
    </div>
  );
}

function PortScan() {
  const [ip, setIp] = useState("");
  const [running, setRunning] = useState(false);
  const [percent, setPercent] = useState(0);
  const [open, setOpen] = useState<number[]>([]);
  const [done, setDone] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const abort = useRef<AbortController | null>(null);
  useEffect(() => () => abort.current?.abort(), []);

  const start = async () => {
    const target = ip.trim();
    if (!target) return;
    abort.current = new AbortController();
    setRunning(true);
    setOpen([]);
    setPercent(0);
    setDone(null);
    setError(null);
    try {
      await api.portScan(
        target,
        (e) => {
          if (e.type === "port" && e.port !== undefined) setOpen((o) => [...o, e.port!].sort((a, b) => a - b));
          else if (e.type === "progress") setPercent(e.percent ?? 0);
          else if (e.type === "complete") {
            setPercent(100);
            setDone(`Scanned ${e.scanned} ports`);
          }
        },
        abort.current.signal,
      );
    } catch (e) {
      if (!(e instanceof DOMException && e.name === "AbortError")) setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };

  return (
    <Card title="Port scan">
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void start();
        }}
      >
        <Field label="Host to scan" value={ip} onValue={setIp} hint="A LAN address such as 10.0.0.5" />
        <button type="submit" disabled={running || !ip.trim()}>
          Scan ports
        </button>
        {running && (
          <button type="button" class="ghost" onClick={() => abort.current?.abort()}>
            Stop scan
          </button>
        )}
      </form>
      {(running || percent > 0) && <Progress label="Port scan progress" value={percent} />}
      <ErrorLine error={error} />
      {done && <p role="status">{done}</p>}
      {open.length > 0 && (
        <p>
          Open ports: <span data-testid="open-ports">{open.join(", ")}</span>
        </p>
      )}
      {!running && done && open.length === 0 && <p class="muted">No open ports found.</p>}
    </Card>
  );
}

function LanBrowser() {
  const [target, setTarget] = useState("");
  const [shown, setShown] = useState<string | null>(null);
  return (
    <Card title="LAN host">
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (target.trim()) setShown(target.trim());
        }}
      >
        <Field label="LAN host address" value={target} onValue={setTarget} hint="address:port, such as 10.0.0.5:8000" />
        <button type="submit" disabled={!target.trim()}>
          Open host
        </button>
      </form>
      {shown && (
        <iframe
          class="site-frame"
          title={`LAN host ${shown}`}
          src={api.lanProxyUrl(shown)}
          sandbox="allow-scripts allow-forms allow-popups"
          referrerpolicy="no-referrer"
        />
      )}
    </Card>
  );
}
