import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import * as api from "./api";
import type { DMConversation, NodeInfo } from "./api";
import { calls } from "./lib/calls";
import { peerLabel } from "./lib/format";
import { usePoll } from "./lib/poll";
import { DEFAULT_SOUNDS, playSound } from "./lib/sounds";
import { AppContext, PAGES, pageOf, pageState, type AppState } from "./store";
import { IncomingCall } from "./screens/calls";
import { Home } from "./screens/home";
import { Messages } from "./screens/messages";
import { Rooms } from "./screens/rooms";
import { Calls } from "./screens/calls";
import { Wallet } from "./screens/wallet";
import { Names } from "./screens/names";
import { Websites } from "./screens/websites";
import { Lan } from "./screens/lan";
import { Games } from "./screens/games";
import { Admin } from "./screens/admin";
import { Settings } from "./screens/settings";

// Poll periods, chosen so an idle app costs the node well under 1% of a core: the
// unread list and nudges every few seconds, slower lists less often.
const DM_POLL_MS = 5000;
const NUDGE_POLL_MS = 8000;
const INFO_POLL_MS = 20000;
const PAGES_POLL_MS = 30000;
const NAMES_POLL_MS = 60000;
const NOTES_POLL_MS = 20000;

const SCREENS: Record<string, () => preact.JSX.Element> = {
  home: Home,
  messages: Messages,
  rooms: Rooms,
  calls: Calls,
  wallet: Wallet,
  names: Names,
  websites: Websites,
  lan: Lan,
  games: Games,
  admin: Admin,
  settings: Settings,
};

function useLocationPath(): [string, (p: string) => void] {
  const [path, setPath] = useState(location.pathname);
  useEffect(() => {
    const on = () => setPath(location.pathname);
    addEventListener("popstate", on);
    return () => removeEventListener("popstate", on);
  }, []);
  const navigate = useCallback((p: string) => {
    if (p !== location.pathname) history.pushState(null, "", p);
    setPath(p);
  }, []);
  return [path, navigate];
}

// Keeps the window size in the node's window-state store, a second after the last change.
function useWindowState() {
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const save = () => {
      const maximized = outerWidth >= screen.availWidth && outerHeight >= screen.availHeight;
      void api.windowState(outerWidth || innerWidth, outerHeight || innerHeight, maximized).catch(() => undefined);
    };
    const on = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(save, 1000);
    };
    addEventListener("resize", on);
    return () => removeEventListener("resize", on);
  }, []);
}

interface Toast {
  id: number;
  text: string;
}

export function App() {
  const [path, navigate] = useLocationPath();
  const [info, setInfo] = useState<NodeInfo | null>(null);
  // null until the node has answered once: no hideable screen opens before that.
  const [visibility, setVisibility] = useState<Record<string, boolean> | null>(null);
  const [names, setNames] = useState<Record<string, string>>({});
  const [conversations, setConversations] = useState<DMConversation[]>([]);
  const [sounds, setSounds] = useState<Record<string, string>>(DEFAULT_SOUNDS);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [infoError, setInfoError] = useState<string | null>(null);
  const soundsRef = useRef(sounds);
  soundsRef.current = sounds;
  const unreadSeen = useRef<Record<string, number> | null>(null);
  const notesSeen = useRef<Set<string> | null>(null);

  const toast = useCallback((text: string) => {
    const id = Date.now() + Math.random();
    setToasts((t) => [...t.slice(-3), { id, text }]);
    setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), 6000);
  }, []);

  useWindowState();

  useEffect(() => {
    calls.setRingtone(() => soundsRef.current.incomingCall ?? DEFAULT_SOUNDS.incomingCall);
    calls.start();
    void api
      .notificationSettings()
      .then((s) => setSounds({ ...DEFAULT_SOUNDS, ...s }))
      .catch(() => undefined);
    return () => calls.stop();
  }, []);

  usePoll(async () => {
    try {
      setInfo(await api.nodeInfo());
      setInfoError(null);
    } catch (e) {
      setInfoError(e instanceof Error ? e.message : String(e));
    }
  }, INFO_POLL_MS);

  usePoll(async () => {
    try {
      setVisibility(await api.pageVisibility());
    } catch (e) {
      // A node that cannot say leaves every page shown rather than none.
      setVisibility((v) => v ?? {});
      throw e;
    }
  }, PAGES_POLL_MS);

  const refreshNames = useCallback(async () => {
    const d = await api.domains();
    const out: Record<string, string> = {};
    for (const [name, e] of Object.entries(d)) if (e.peerId && !out[e.peerId]) out[e.peerId] = name;
    setNames(out);
  }, []);
  usePoll(refreshNames, NAMES_POLL_MS);

  const refreshConversations = useCallback(async () => {
    const list = await api.dmNotifications();
    setConversations(list);
    const counts: Record<string, number> = {};
    for (const c of list) counts[c.peer_id] = c.unread_count;
    const before = unreadSeen.current;
    if (before) {
      const fresh = list.find((c) => c.unread_count > (before[c.peer_id] ?? 0));
      if (fresh) {
        playSound(soundsRef.current.dm);
        toast(`New message from ${peerLabel(fresh.peer_id, fresh.domain)}`);
      }
    }
    unreadSeen.current = counts;
  }, [toast]);
  usePoll(refreshConversations, DM_POLL_MS);

  usePoll(async () => {
    const list = await api.pollNudges();
    for (const n of list) {
      playSound("nudge.mp3");
      toast(`${peerLabel(n.from_peer, n.from_domain)} nudged you`);
    }
  }, NUDGE_POLL_MS);

  usePoll(async () => {
    const list = await api.notifications();
    const ids = new Set(list.map((n) => n.id));
    if (notesSeen.current) {
      const fresh = list.filter((n) => !notesSeen.current!.has(n.id));
      if (fresh.length > 0) {
        playSound(soundsRef.current.tokenTransfer);
        toast(fresh[0].title || fresh[0].message);
      }
    }
    notesSeen.current = ids;
  }, NOTES_POLL_MS);

  const isAdmin = !!info && (info.is_main_admin || info.is_sub_admin);
  const page = pageOf(path);
  const adminKnown = info ? isAdmin : null;
  const shown = PAGES.filter((p) => pageState(p, visibility, adminKnown) === "shown");
  const pageNow = pageState(page, visibility, adminKnown);
  const Screen = SCREENS[page.key];
  const unread = conversations.reduce((n, c) => n + (c.unread_count || 0), 0);

  useEffect(() => {
    document.title = `${page.label} · Quorvane`;
  }, [page.label]);

  const state: AppState = useMemo(
    () => ({
      info,
      names,
      conversations,
      sounds,
      isAdmin,
      navigate,
      refreshNames: () => void refreshNames().catch(() => undefined),
      refreshConversations: () => void refreshConversations().catch(() => undefined),
    }),
    [info, names, conversations, sounds, isAdmin, navigate, refreshNames, refreshConversations],
  );

  return (
    <AppContext.Provider value={state}>
      <a class="skip" href="#main">
        Skip to content
      </a>
      <div class="shell">
        <aside class="side">
          <div class="brand">
            <span class="logo" aria-hidden="true">
              Q
            </span>
            <span>Quorvane</span>
          </div>
          <nav aria-label="Main">
            <ul>
              {shown.map((p) => (
                <li key={p.key}>
                  <a
                    href={p.path}
                    aria-current={p.key === page.key ? "page" : undefined}
                    onClick={(e) => {
                      if (e.ctrlKey || e.metaKey || e.shiftKey) return;
                      e.preventDefault();
                      navigate(p.path);
                    }}
                  >
                    {p.label}
                    {p.key === "messages" && unread > 0 && (
                      <span class="badge">
                        {unread}
                        <span class="sr-only"> unread</span>
                      </span>
                    )}
                    {p.hideable && visibility?.[p.key] === false && <span class="tag">hidden</span>}
                  </a>
                </li>
              ))}
            </ul>
          </nav>
          <div class="side-foot">
            <span class={"dot " + (info?.bootnode_connected ? "ok" : "off")} aria-hidden="true" />
            <span>{info ? (info.bootnode_connected ? "Connected" : "No bootnode") : "Connecting…"}</span>
          </div>
        </aside>
        <main id="main" class="main" tabIndex={-1}>
          {infoError && !info && <p class="error" role="alert">{infoError}</p>}
          <IncomingCall />
          {pageNow === "shown" && <Screen />}
          {pageNow === "unknown" && !infoError && <p class="muted">Loading…</p>}
          {pageNow === "hidden" && (
            <section class="card">
              <h1>Not available</h1>
              <p>This page is not available on this network.</p>
            </section>
          )}
        </main>
      </div>
      <div class="toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} class="toast">
            {t.text}
          </div>
        ))}
      </div>
    </AppContext.Provider>
  );
}
