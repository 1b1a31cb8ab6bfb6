import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { DMConversation, NodeInfo } from "./api";

// What every screen may read: who this node is, the names it knows, the unread
// conversations and the sound choices. The shell keeps it fresh.

export interface AppState {
  info: NodeInfo | null;
  /** peer ID -> registered name (without ".tovr") */
  names: Record<string, string>;
  conversations: DMConversation[];
  sounds: Record<string, string>;
  isAdmin: boolean;
  navigate: (path: string) => void;
  refreshNames: () => void;
  refreshConversations: () => void;
}

export const AppContext = createContext<AppState>({
  info: null,
  names: {},
  conversations: [],
  sounds: {},
  isAdmin: false,
  navigate: () => undefined,
  refreshNames: () => undefined,
  refreshConversations: () => undefined,
});

export const useApp = () => useContext(AppContext);

export interface PageDef {
  key: string;
  path: string;
  label: string;
  adminOnly?: boolean;
  /** Pages the network's administrator may hide. */
  hideable?: boolean;
}

export const PAGES: PageDef[] = [
  { key: "home", path: "/", label: "Home" },
  { key: "messages", path: "/messages", label: "Messages", hideable: true },
  { key: "rooms", path: "/rooms", label: "Rooms", hideable: true },
  { key: "calls", path: "/calls", label: "Calls", hideable: true },
  { key: "wallet", path: "/wallet", label: "Wallet", hideable: true },
  { key: "names", path: "/names", label: "Names", hideable: true },
  { key: "websites", path: "/websites", label: "Websites", hideable: true },
  { key: "lan", path: "/lan", label: "Virtual LAN", hideable: true },
  { key: "games", path: "/games", label: "Games", hideable: true },
  { key: "admin", path: "/admin", label: "Administration", adminOnly: true },
  { key: "settings", path: "/settings", label: "Settings" },
];

/** The page a location path shows ("/messages/<peer>" and "/calls?peer=<id>" belong to theirs). */
export function pageOf(path: string): PageDef {
  const first = "/" + (path.split(/[?#]/)[0].split("/")[1] ?? "");
  return PAGES.find((p) => p.path === first) ?? PAGES[0];
}

/**
 * Whether a page shows in this app: admin pages for admins, hidden pages for nobody but
 * admins. "unknown" until the app has what decides it (whether this node is an admin, for
 * admin pages; the network's page visibility, for pages that may be hidden), so a hidden
 * page's screen never opens, even for a moment, before the visibility has come.
 */
export function pageState(
  p: PageDef,
  visibility: Record<string, boolean> | null,
  isAdmin: boolean | null,
): "shown" | "hidden" | "unknown" {
  if (p.adminOnly) return isAdmin === null ? "unknown" : isAdmin ? "shown" : "hidden";
  if (!p.hideable) return "shown";
  if (visibility === null) return "unknown";
  if (visibility[p.key] !== false) return "shown";
  if (isAdmin === null) return "unknown";
  return isAdmin ? "shown" : "hidden";
}
