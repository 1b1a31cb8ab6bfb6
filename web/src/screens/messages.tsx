import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import * as api from "../api";
import type { DMMessage, Peer, PendingDM } from "../api";
import { bareName, formatBytes, formatTime, parseFileMarker, peerLabel } from "../lib/format";
import { Outbox, type OutgoingMessage } from "../lib/outbox";
import { requestsOf } from "../lib/requests";
import { usePoll } from "../lib/poll";
import { useApp } from "../store";
import { ActionResult, ErrorLine, Field, Progress, errorText, useAction } from "../ui";

const THREAD_POLL_MS = 2500;
const LIST_POLL_MS = 8000;
const RECENT_KEY = "quorvane.recentConversations";

export const outbox = new Outbox((peer, text) => api.sendDM(peer, text));

function useOutbox(peer: string): OutgoingMessage[] {
  const [items, setItems] = useState(() => outbox.forPeer(peer));
  useEffect(() => {
    setItems(outbox.forPeer(peer));
    return outbox.subscribe(() => setItems(outbox.forPeer(peer)));
  }, [peer]);
  return items;
}

function loadRecent(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(RECENT_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function remember(peer: string) {
  const list = [peer, ...loadRecent().filter((p) => p !== peer)].slice(0, 50);
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // Private mode: the list is only for this session then.
  }
}

function currentPeer(): string {
  const parts = location.pathname.split("/");
  return parts[1] === "messages" && parts[2] ? decodeURIComponent(parts[2]) : "";
}

export function Messages() {
  const { names, conversations, navigate, refreshConversations, refreshNames } = useApp();
  const peer = currentPeer();
  const [pending, setPending] = useState<PendingDM[]>([]);
  const [peers, setPeers] = useState<Peer[]>([]);
  const [target, setTarget] = useState("");
  const [openError, setOpenError] = useState<string | null>(null);
  const pendingAct = useAction();

  usePoll(async () => setPending(requestsOf(await api.pendingDMs())), LIST_POLL_MS);
  usePoll(async () => setPeers(await api.peers()), LIST_POLL_MS * 2);

  const byName = useMemo(() => {
    const m: Record<string, string> = {};
    for (const [id, n] of Object.entries(names)) m[bareName(n)] = id;
    return m;
  }, [names]);

  const label = (id: string, domain?: string) => peerLabel(id, domain || names[id]);
  const unreadOf = (id: string) => conversations.find((c) => c.peer_id === id && !c.is_pending)?.unread_count ?? 0;

  const list = useMemo(() => {
    const ids: string[] = [];
    const add = (id: string) => {
      if (id && !ids.includes(id)) ids.push(id);
    };
    conversations.filter((c) => !c.is_pending).forEach((c) => add(c.peer_id));
    if (peer && !pending.some((p) => p.peer_id === peer)) add(peer);
    loadRecent().forEach(add);
    peers.forEach((p) => add(p.id));
    return ids.filter((id) => !pending.some((p) => p.peer_id === id));
  }, [conversations, pending, peers, peer]);

  const open = (id: string) => {
    remember(id);
    navigate(`/messages/${encodeURIComponent(id)}`);
  };

  // A name is looked up in the known names first, then in a fresh copy of the name list
  // (a peer may have registered since the last refresh).
  const openTarget = async (e: Event) => {
    e.preventDefault();
    const typed = target.trim();
    if (!typed) return;
    let id = byName[bareName(typed)] ?? (/^[1-9A-HJ-NP-Za-km-z]{40,}$/.test(typed) ? typed : "");
    if (!id) {
      try {
        const found = Object.entries(await api.domains()).find(([n]) => bareName(n) === bareName(typed));
        id = found?.[1].peerId ?? "";
        refreshNames();
      } catch (err) {
        setOpenError(errorText(err));
        return;
      }
    }
    if (!id) {
      setOpenError(`No peer is known as "${typed}"`);
      return;
    }
    setOpenError(null);
    setTarget("");
    open(id);
  };

  return (
    <div class="screen">
      <h1>Messages</h1>
      <div class="split">
        <div class="split-list">
          <form class="card inline-form" onSubmit={(e) => void openTarget(e)} aria-label="New conversation">
            <Field label="Peer name or ID" value={target} onValue={setTarget} />
            <button type="submit">Open</button>
            <ErrorLine error={openError} />
          </form>
          {pending.length > 0 && (
            <section class="card" aria-label="Requests">
              <h2>Requests</h2>
              <ul class="plain list">
                {pending.map((p) => (
                  <li key={p.peer_id} class="request">
                    <div>
                      <strong>{label(p.peer_id, p.domain)}</strong>
                      <p class="muted clip">{p.messages[p.messages.length - 1]?.message ?? ""}</p>
                    </div>
                    <div class="row">
                      <button
                        type="button"
                        class="small"
                        aria-label={`Accept ${label(p.peer_id, p.domain)}`}
                        disabled={pendingAct.busy}
                        onClick={() =>
                          pendingAct.run(async () => {
                            await api.acceptDM(p.peer_id);
                            setPending(requestsOf(await api.pendingDMs()));
                            refreshConversations();
                            open(p.peer_id);
                          })
                        }
                      >
                        Accept
                      </button>
                      <button
                        type="button"
                        class="small ghost"
                        aria-label={`Decline ${label(p.peer_id, p.domain)}`}
                        disabled={pendingAct.busy}
                        onClick={() =>
                          pendingAct.run(async () => {
                            await api.deleteConversation(p.peer_id);
                            setPending(requestsOf(await api.pendingDMs()));
                            refreshConversations();
                          })
                        }
                      >
                        Decline
                      </button>
                    </div>
                  </li>
                ))}
              </ul>
              <ActionResult error={pendingAct.error} done={null} />
            </section>
          )}
          <nav class="card" aria-label="Conversations">
            <h2>Conversations</h2>
            {list.length === 0 && <p class="muted">No conversations yet.</p>}
            <ul class="plain list">
              {list.map((id) => {
                const n = unreadOf(id);
                return (
                  <li key={id}>
                    <button
                      type="button"
                      class={"conv" + (id === peer ? " selected" : "")}
                      aria-current={id === peer ? "true" : undefined}
                      onClick={() => open(id)}
                    >
                      <span>{label(id)}</span>
                      {n > 0 && (
                        <span class="badge">
                          {n}
                          <span class="sr-only"> unread</span>
                        </span>
                      )}
                    </button>
                  </li>
                );
              })}
            </ul>
          </nav>
        </div>
        <div class="split-main">
          {peer ? (
            pending.some((p) => p.peer_id === peer) ? (
              <section class="card">
                <h2>{label(peer)}</h2>
                <p>This peer wants to write to you. Accept the request to read and answer.</p>
              </section>
            ) : (
              <Thread key={peer} peer={peer} title={label(peer)} />
            )
          ) : (
            <section class="card empty">
              <p class="muted">Choose a conversation, or open one by a peer's name or ID.</p>
            </section>
          )}
        </div>
      </div>
    </div>
  );
}

function Thread({ peer, title }: { peer: string; title: string }) {
  const { info, navigate, refreshConversations, conversations } = useApp();
  const self = info?.peer_id ?? "";
  const [messages, setMessages] = useState<DMMessage[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  const [editText, setEditText] = useState("");
  const [upload, setUpload] = useState<{ name: string; percent: number } | null>(null);
  const act = useAction();
  const outgoing = useOutbox(peer);
  const endRef = useRef<HTMLDivElement>(null);
  const lastCount = useRef(0);

  const load = async () => {
    try {
      const list = await api.pollDMs(peer);
      setMessages(list);
      setError(null);
      outbox.settle(
        peer,
        list.filter((m) => m.from === self).map((m) => ({ text: m.message, time: Date.parse(m.timestamp) })),
      );
      if (list.length !== lastCount.current) {
        lastCount.current = list.length;
        requestAnimationFrame(() => endRef.current?.scrollIntoView({ block: "end" }));
      }
    } catch (e) {
      setError(errorText(e));
    }
  };
  usePoll(load, THREAD_POLL_MS, [peer, self]);

  const unread = conversations.find((c) => c.peer_id === peer)?.unread_count ?? 0;
  useEffect(() => {
    if (unread > 0 && !document.hidden) {
      void api
        .markDMRead(peer)
        .then(() => refreshConversations())
        .catch(() => undefined);
    }
  }, [peer, unread, messages?.length]);

  const send = async (e: Event) => {
    e.preventDefault();
    const t = text.trim();
    if (!t) return;
    setText("");
    remember(peer);
    const state = await outbox.send(peer, t);
    if (state === "sent") void load();
  };

  const attach = async (file: File | undefined) => {
    if (!file) return;
    setUpload({ name: file.name, percent: 0 });
    await act.run(
      async () => {
        await api.sendFile(peer, file, (p) => setUpload({ name: file.name, percent: p }));
        await load();
      },
      () => `Sent ${file.name}`,
    );
    setUpload(null);
  };

  return (
    <section class="card thread" aria-label={`Conversation with ${title}`}>
      <header class="card-head">
        <h2>{title}</h2>
        <div class="row">
          <button
            type="button"
            class="small ghost"
            onClick={() => act.run(() => api.sendNudge(peer), () => "Nudge sent")}
            disabled={act.busy}
          >
            Nudge
          </button>
          <button type="button" class="small ghost" onClick={() => navigate(`/calls?peer=${encodeURIComponent(peer)}`)}>
            Call
          </button>
          <button
            type="button"
            class="small ghost danger"
            onClick={() =>
              act.run(async () => {
                await api.deleteConversation(peer);
                setMessages([]);
                refreshConversations();
              }, () => "Conversation deleted")
            }
            disabled={act.busy}
          >
            Delete conversation
          </button>
        </div>
      </header>
      <p class="muted small-print">
        <code class="wrap">{peer}</code>
      </p>
      <ErrorLine error={error} />
      <ol class="messages" aria-label="Conversation history">
        {messages?.map((m, i) => {
          const own = m.from === self;
          const file = parseFileMarker(m.message);
          return (
            <li key={i} class={"msg " + (own ? "own" : "theirs")} data-index={i}>
              {m.deleted ? (
                <p class="muted">
                  <em>Message deleted</em>
                </p>
              ) : editing === i ? (
                <form
                  class="edit"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void act.run(async () => {
                      await api.editDM(peer, i, editText);
                      setEditing(null);
                      await load();
                    });
                  }}
                >
                  <Field label="New text" value={editText} onValue={setEditText} />
                  <button type="submit" class="small">
                    Save
                  </button>
                  <button type="button" class="small ghost" onClick={() => setEditing(null)}>
                    Cancel
                  </button>
                </form>
              ) : file ? (
                <p>
                  <span aria-hidden="true">📎 </span>
                  <a href={api.fileDownloadUrl(peer, file.id)} download={file.name}>
                    Download {file.name}
                  </a>{" "}
                  <span class="muted">({formatBytes(file.size)})</span>
                </p>
              ) : (
                <p class="text">{m.message}</p>
              )}
              <footer>
                <span class="muted">
                  {formatTime(m.timestamp)}
                  {m.edited && !m.deleted ? " · edited" : ""}
                </span>
                {own && !m.deleted && editing !== i && (
                  <span class="msg-actions">
                    {!file && (
                      <button
                        type="button"
                        class="link"
                        onClick={() => {
                          setEditing(i);
                          setEditText(m.message);
                        }}
                      >
                        Edit
                      </button>
                    )}
                    <button
                      type="button"
                      class="link danger"
                      onClick={() =>
                        act.run(async () => {
                          await api.deleteDM(peer, i);
                          await load();
                        })
                      }
                    >
                      Delete
                    </button>
                  </span>
                )}
              </footer>
            </li>
          );
        })}
        {outgoing.map((m) => (
          <li key={"o" + m.key} class={"msg own out-" + m.state} data-state={m.state}>
            <p class="text">{m.text}</p>
            <footer>
              {m.state === "sending" && <span class="muted">sending…</span>}
              {m.state === "sent" && <span class="muted">sent</span>}
              {m.state === "failed" && (
                <span class="error-inline" role="alert">
                  failed — {m.error}{" "}
                  <button type="button" class="link" onClick={() => void outbox.retry(m.key)}>
                    Retry
                  </button>
                  <button type="button" class="link" onClick={() => outbox.discard(m.key)}>
                    Discard
                  </button>
                </span>
              )}
            </footer>
          </li>
        ))}
      </ol>
      <div ref={endRef} />
      {messages && messages.length === 0 && outgoing.length === 0 && <p class="muted">No messages yet.</p>}
      {upload && <Progress label={`Sending ${upload.name}`} value={upload.percent} />}
      <ActionResult error={act.error} done={act.done} />
      <form class="composer" onSubmit={send}>
        <div class="field grow">
          <label for="composer-text">Message</label>
          <textarea
            id="composer-text"
            rows={2}
            value={text}
            onInput={(e) => setText(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                (e.currentTarget.form as HTMLFormElement).requestSubmit();
              }
            }}
          />
        </div>
        <label class="button ghost file-button">
          Attach file
          <input
            type="file"
            class="sr-only"
            onChange={(e) => {
              const f = e.currentTarget.files?.[0];
              e.currentTarget.value = "";
              void attach(f);
            }}
          />
        </label>
        <button type="submit" disabled={!text.trim()}>
          Send
        </button>
      </form>
    </section>
  );
}
