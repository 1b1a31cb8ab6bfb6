import { useState } from "preact/hooks";
import * as api from "../api";
import type { Peer } from "../api";
import { usePoll, usePolled } from "../lib/poll";
import { fullName, peerLabel, shortId } from "../lib/format";
import { useApp } from "../store";
import { Card, ErrorLine, Head } from "../ui";

const PEERS_POLL_MS = 20000;

export function Home() {
  const { info, navigate } = useApp();
  const [address, setAddress] = useState<string>("");
  const [addrs, setAddrs] = useState<string[]>([]);
  const { value: peers, error } = usePolled<Peer[]>(() => api.peers(), PEERS_POLL_MS);
  usePoll(
    async () => {
      const [w, n] = await Promise.all([api.wallet(), api.node()]);
      setAddress(w.address);
      setAddrs(n.addrs ?? []);
    },
    60000,
  );

  const online = peers?.filter((p) => p.online).length ?? 0;
  return (
    <div class="screen">
      <h1>Home</h1>
      <div class="grid2">
        <Card title="This node">
          <dl class="facts">
            <dt>Name</dt>
            <dd>{info?.domain ? fullName(info.domain) : <span class="muted">No name registered</span>}</dd>
            <dt>Peer ID</dt>
            <dd>
              <code class="wrap" data-testid="own-peer-id">
                {info?.peer_id ?? "…"}
              </code>
            </dd>
            <dt>Wallet</dt>
            <dd>
              <code class="wrap">{address || "…"}</code>
            </dd>
            <dt>Role</dt>
            <dd>{info?.is_main_admin ? "Main administrator" : info?.is_sub_admin ? "Sub-administrator" : "User"}</dd>
          </dl>
        </Card>
        <Card title="Network">
          <dl class="facts">
            <dt>Bootnode</dt>
            <dd>
              <span class={"pill " + (info?.bootnode_connected ? "ok" : "warn")}>
                {info?.bootnode_connected ? "Connected" : "Not connected"}
              </span>
            </dd>
            <dt>Known bootnodes</dt>
            <dd>{info?.bootnode_peer_ids?.length ?? 0}</dd>
            <dt>Private peers</dt>
            <dd>{info?.private_peers_enabled ? "On" : "Off"}</dd>
            <dt>Peers online</dt>
            <dd>{peers ? online : "…"}</dd>
          </dl>
          {addrs.length > 0 && (
            <details>
              <summary>Listen addresses</summary>
              <ul class="plain">
                {addrs.map((a) => (
                  <li key={a}>
                    <code class="wrap">{a}</code>
                  </li>
                ))}
              </ul>
            </details>
          )}
        </Card>
      </div>
      <Card title="Peers">
        <ErrorLine error={error} />
        {peers && peers.length === 0 && <p class="muted">No peers yet.</p>}
        {!peers && !error && <p class="muted">Loading…</p>}
        {peers && peers.length > 0 && (
          <table class="table">
            <Head cols={["Peer", "Peer ID", "Presence"]} actions />
            <tbody>
              {peers.map((p) => (
                <tr key={p.id}>
                  <td>{p.domain ? fullName(p.domain) : <span class="muted">unnamed</span>}</td>
                  <td>
                    <code title={p.id}>{shortId(p.id)}</code>
                  </td>
                  <td>
                    <span class={"pill " + (p.online ? "ok" : "off")}>{p.online ? "online" : "offline"}</span>
                  </td>
                  <td class="right">
                    <button
                      type="button"
                      class="small"
                      aria-label={`Message ${peerLabel(p.id, p.domain)}`}
                      onClick={() => navigate(`/messages/${encodeURIComponent(p.id)}`)}
                    >
                      Message
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
