import { useRef, useState } from "preact/hooks";
import * as api from "../api";
import type { RoomInfo, RoomMessage } from "../api";
import { formatTime, peerLabel } from "../lib/format";
import { usePoll, usePolled } from "../lib/poll";
import { useApp } from "../store";
import { ActionResult, ErrorLine, Field, errorText, useAction } from "../ui";

const LIST_POLL_MS = 15000;
const THREAD_POLL_MS = 2500;
const JOINED_KEY = "quorvane.joinedRooms";

function loadJoined(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(JOINED_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function saveJoined(list: string[]) {
  try {
    localStorage.setItem(JOINED_KEY, JSON.stringify(list));
  } catch {
    // Kept for this session only.
  }
}

export function Rooms() {
  const { info, isAdmin } = useApp();
  const self = info?.peer_id ?? "";
  const [joined, setJoined] = useState<string[]>(loadJoined);
  const [current, setCurrent] = useState<string>(() => loadJoined()[0] ?? "");
  const [name, setName] = useState("");
  const act = useAction();

  const { value: rooms, error: listError, reload: refresh } = usePolled<RoomInfo[]>(api.rooms, LIST_POLL_MS);

  const markJoined = (room: string, on: boolean) => {
    const next = on ? [room, ...joined.filter((r) => r !== room)] : joined.filter((r) => r !== room);
    setJoined(next);
    saveJoined(next);
  };

  const join = (room: string, create = false) =>
    act.run(
      async () => {
        await (create ? api.createRoom(room) : api.joinRoom(room));
        markJoined(room, true);
        setCurrent(room);
        await refresh();
      },
      () => (create ? `Created ${room}` : `Joined ${room}`),
    );

  const leave = (room: string) =>
    act.run(
      async () => {
        await api.leaveRoom(room);
        markJoined(room, false);
        if (current === room) setCurrent("");
        await refresh();
      },
      () => `Left ${room}`,
    );

  const remove = (room: string) =>
    act.run(
      async () => {
        await api.deleteRoom(room);
        markJoined(room, false);
        if (current === room) setCurrent("");
        await refresh();
      },
      () => `Deleted ${room}`,
    );

  const all = [...(rooms ?? [])];
  for (const r of joined) if (!all.some((x) => x.room === r)) all.push({ room: r, peer_count: 0, peer_ids: [], creator_id: "" });

  return (
    <div class="screen">
      <h1>Rooms</h1>
      <div class="split">
        <div class="split-list">
          <form
            class="card inline-form"
            aria-label="Create a room"
            onSubmit={(e) => {
              e.preventDefault();
              const r = name.trim();
              if (!r) return;
              setName("");
              void join(r, true);
            }}
          >
            <Field label="Room name" value={name} onValue={setName} />
            <button type="submit" disabled={act.busy || !name.trim()}>
              Create room
            </button>
          </form>
          <section class="card" aria-label="Available rooms">
            <h2>Available rooms</h2>
            <ErrorLine error={listError} />
            {rooms === null && !listError && <p class="muted">Loading…</p>}
            {all.length === 0 && rooms !== null && <p class="muted">No rooms yet. Create one.</p>}
            <ul class="plain list">
              {all.map((r) => {
                const isJoined = joined.includes(r.room) || (!!self && !!r.peer_ids?.includes(self));
                const mayDelete = (!!self && r.creator_id === self) || isAdmin;
                return (
                  <li key={r.room} class={"room" + (r.room === current ? " selected" : "")}>
                    <button type="button" class="conv" onClick={() => (isJoined ? setCurrent(r.room) : void join(r.room))}>
                      <span>#{r.room}</span>
                      <span class="muted">
                        {r.peer_count} {r.peer_count === 1 ? "member" : "members"}
                      </span>
                    </button>
                    <div class="row">
                      {isJoined ? (
                        <button type="button" class="small ghost" aria-label={`Leave ${r.room}`} onClick={() => void leave(r.room)}>
                          Leave
                        </button>
                      ) : (
                        <button type="button" class="small" aria-label={`Join ${r.room}`} onClick={() => void join(r.room)}>
                          Join
                        </button>
                      )}
                      {mayDelete && (
                        <button
                          type="button"
                          class="small ghost danger"
                          aria-label={`Delete ${r.room}`}
                          onClick={() => void remove(r.room)}
                        >
                          Delete
                        </button>
                      )}
                    </div>
                  </li>
                );
              })}
            </ul>
            <ActionResult error={act.error} done={act.done} />
          </section>
        </div>
        <div class="split-main">
          {current ? (
            <RoomThread key={current} room={current} />
          ) : (
            <section class="card empty">
              <p class="muted">Join or create a room to talk in it.</p>
            </section>
          )}
        </div>
      </div>
    </div>
  );
}

function RoomThread({ room }: { room: string }) {
  const { info, names } = useApp();
  const [messages, setMessages] = useState<RoomMessage[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const act = useAction();
  const endRef = useRef<HTMLDivElement>(null);
  const count = useRef(0);

  const load = async () => {
    try {
      const list = await api.roomMessages(room);
      setMessages(list);
      setError(null);
      if (list.length !== count.current) {
        count.current = list.length;
        requestAnimationFrame(() => endRef.current?.scrollIntoView({ block: "end" }));
      }
    } catch (e) {
      setError(errorText(e));
    }
  };
  usePoll(load, THREAD_POLL_MS, [room]);

  return (
    <section class="card thread" aria-label={`Room ${room}`}>
      <header class="card-head">
        <h2>#{room}</h2>
      </header>
      <ErrorLine error={error} />
      <ol class="messages" aria-label="Room history">
        {messages?.map((m, i) => (
          <li key={i} class={"msg " + (m.from === info?.peer_id ? "own" : "theirs")}>
            <p class="who">{m.nick || peerLabel(m.from, names[m.from])}</p>
            <p class="text">{m.message}</p>
            <footer>
              <span class="muted">{formatTime(m.timestamp)}</span>
            </footer>
          </li>
        ))}
      </ol>
      <div ref={endRef} />
      {messages && messages.length === 0 && <p class="muted">No messages in this room yet.</p>}
      <ActionResult error={act.error} done={null} />
      <form
        class="composer"
        onSubmit={(e) => {
          e.preventDefault();
          const t = text.trim();
          if (!t) return;
          void act.run(async () => {
            await api.sendRoomMessage(room, t);
            setText("");
            await load();
          });
        }}
      >
        <div class="field grow">
          <label for="room-text">Room message</label>
          <input id="room-text" value={text} onInput={(e) => setText(e.currentTarget.value)} />
        </div>
        <button type="submit" disabled={act.busy || !text.trim()}>
          Send
        </button>
      </form>
    </section>
  );
}
