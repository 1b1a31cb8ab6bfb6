// The one client of the node's local API. Every route the app uses is named here and
// nowhere else. A failed call throws ApiError carrying the route's own error text.

export class ApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;
let fetcher: Fetch = (input, init) => fetch(input, init);

/** Replaces the transport (tests). */
export function setFetch(f: Fetch): void {
  fetcher = f;
}

/**
 * Turns an answer into its value or an ApiError. Answers are JSON objects that say
 * {"success": false, "error": text} on failure (some with a plain-text content type), or a
 * plain-text error with a non-2xx status. The error text is the route's own.
 */
export async function readAnswer<T>(res: Response): Promise<T> {
  const text = await res.text();
  let value: unknown = undefined;
  try {
    value = text.trim() === "" ? null : JSON.parse(text);
  } catch {
    value = undefined;
  }
  if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    const obj = value as { success?: unknown; error?: unknown };
    if (obj.success === false) {
      const msg = typeof obj.error === "string" && obj.error !== "" ? obj.error : `request failed (${res.status})`;
      throw new ApiError(msg, res.status);
    }
  }
  if (!res.ok) {
    const obj = value as { error?: unknown } | undefined;
    const msg =
      obj && typeof obj === "object" && typeof obj.error === "string" ? obj.error : text.trim() || res.statusText;
    throw new ApiError(msg || `request failed (${res.status})`, res.status);
  }
  if (value === undefined) throw new ApiError(text.trim() || "answer is not JSON", res.status);
  return value as T;
}

async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { "Content-Type": "application/json" };
  }
  let res: Response;
  try {
    res = await fetcher(path, init);
  } catch (e) {
    throw new ApiError(e instanceof Error ? `network error: ${e.message}` : "network error", 0);
  }
  return readAnswer<T>(res);
}

const get = <T>(path: string) => request<T>("GET", path);
const post = <T>(path: string, body: unknown = {}) => request<T>("POST", path, body);
const q = (params: Record<string, string>) => "?" + new URLSearchParams(params).toString();

type Ok = { success: true };

// ---- Node -------------------------------------------------------------------------------

export interface NodeInfo {
  peer_id: string;
  domain: string;
  bootnode_peer_ids: string[] | null;
  bootnode_connected: boolean;
  private_peers_enabled: boolean;
  platform: string;
  is_main_admin: boolean;
  is_sub_admin: boolean;
}
export interface Peer {
  id: string;
  domain: string;
  online: boolean;
  lanIP?: string;
}
export interface DomainEntry {
  peerId: string;
  evmAddress: string;
  timestamp?: string;
}

export const nodeInfo = () => get<NodeInfo>("/api/nodeinfo");
export const node = () => get<{ peer_id: string; domain: string; addrs: string[] }>("/api/node");
export const peers = (includeBanned = false) =>
  get<{ peers: Peer[] | null }>("/api/peers" + (includeBanned ? q({ includeBanned: "true" }) : "")).then(
    (r) => r.peers ?? [],
  );
export const peerLookup = (peerId: string) =>
  get<{ success: boolean; domain: string }>("/api/peers/lookup" + q({ peerId }));
export const pageVisibility = () =>
  get<{ pages: Record<string, boolean> }>("/api/settings/pages").then((r) => r.pages ?? {});
export const windowState = (width: number, height: number, maximized: boolean) =>
  post<Ok>("/api/window-state", { width, height, maximized });

// ---- Names ------------------------------------------------------------------------------

export const domains = () =>
  get<{ domains: Record<string, DomainEntry> | null }>("/api/domains").then((r) => r.domains ?? {});
export const registerDomain = (domain: string) => post<Ok>("/api/domain/register", { domain });
export const deleteDomain = () => post<Ok>("/api/domain/delete");
export const adminDeleteDomain = (domain: string) => post<Ok>("/api/admin/domains/delete", { domain });

export interface DomainPayment {
  orderId: string;
  domain: string;
  buyerPeerId: string;
  buyerWallet: string;
  amount: number;
  txHash: string;
  timestamp: string;
  seen: boolean;
}
export const domainPayments = () =>
  get<{
    isAdmin: boolean;
    payments: DomainPayment[];
    totalDomains?: number;
    totalOrders?: number;
    totalPayments?: number;
  }>("/api/domain-payments");
export const markPaymentsSeen = () => post<Ok>("/api/domain-payments/mark-seen");
export const notifyDomainPayment = (domain: string, txHash: string, amount: number) =>
  post<Ok>("/api/domain-payments/notify", { domain, txHash, amount });

// ---- Direct messages, files, nudges -------------------------------------------------------

export interface DMMessage {
  from: string;
  nick: string;
  message: string;
  timestamp: string;
  edited?: boolean;
  deleted?: boolean;
}
export interface DMConversation {
  peer_id: string;
  domain: string;
  messages: DMMessage[];
  unread_count: number;
  is_pending: boolean;
}
export interface PendingDM {
  peer_id: string;
  domain: string;
  messages: DMMessage[];
}

export const sendDM = (peer: string, text: string) => post<Ok>("/api/message/dm", { peer, text });
export const pollDMs = (peer: string) =>
  post<{ messages: DMMessage[] | null }>("/api/message/poll", { peer }).then((r) => r.messages ?? []);
export const dmNotifications = () =>
  get<{ notifications: DMConversation[] | null }>("/api/dm/notifications").then((r) => r.notifications ?? []);
export const pendingDMs = () => get<{ pending: PendingDM[] | null }>("/api/dm/pending").then((r) => r.pending ?? []);
export const acceptDM = (peer_id: string) => post<Ok>("/api/dm/accept", { peer_id });
export const deleteConversation = (peer_id: string) => post<Ok>("/api/dm/delete", { peer_id });
export const markDMRead = (peer_id: string) => post<Ok>("/api/dm/mark-read", { peer_id });
export const clearAllDMs = () => post<Ok>("/api/dm/clear-all");
export const editDM = (peer_id: string, message_index: number, new_text: string) =>
  post<Ok>("/api/dm/edit-message", { peer_id, message_index, new_text });
export const deleteDM = (peer_id: string, message_index: number) =>
  post<Ok>("/api/dm/delete-message", { peer_id, message_index });

/** Sends a file to a peer; `onProgress` hears the upload's share sent to the node (0-100). */
export function sendFile(peerId: string, file: File, onProgress?: (percent: number) => void): Promise<{ fileId: string }> {
  const form = new FormData();
  form.append("peer_id", peerId);
  form.append("file", file, file.name);
  if (!onProgress || typeof XMLHttpRequest === "undefined") return post<{ fileId: string }>("/api/file/send", form);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/file/send");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress((e.loaded / e.total) * 100);
    };
    xhr.onerror = () => reject(new ApiError("network error", 0));
    xhr.onload = () => {
      const res = new Response(xhr.responseText, { status: xhr.status, statusText: xhr.statusText });
      readAnswer<{ fileId: string }>(res).then(resolve, reject);
    };
    xhr.send(form);
  });
}
export const fileDownloadUrl = (peerId: string, fileId: string) =>
  "/api/file/download" + q({ peer_id: peerId, file_id: fileId });
export const openFileLocation = (peer_id: string, file_id: string) =>
  post<Ok>("/api/file/open-location", { peer_id, file_id });
export const fileStats = () =>
  get<{ sentBytes: number; sentCount: number; receivedBytes: number; receivedCount: number }>("/api/file/stats");
export const deleteSentFiles = () => post<Ok>("/api/file/delete-sent");

export interface Nudge {
  from_peer: string;
  from_domain: string;
  timestamp: string;
}
export const sendNudge = (peer_id: string) => post<Ok>("/api/nudge/send", { peer_id });
export const pollNudges = () => get<{ nudges: Nudge[] | null }>("/api/nudge/poll").then((r) => r.nudges ?? []);

// ---- Rooms -------------------------------------------------------------------------------

export interface RoomInfo {
  room: string;
  peer_count: number;
  peer_ids: string[] | null;
  creator_id: string;
}
export interface RoomMessage {
  room: string;
  from: string;
  nick: string;
  message: string;
  timestamp: string;
}
export const rooms = () => get<{ rooms: RoomInfo[] | null }>("/api/rooms").then((r) => r.rooms ?? []);
export const createRoom = (room: string) => post<Ok>("/api/room/create", { room });
export const joinRoom = (room: string) => post<Ok>("/api/room/join", { room });
export const leaveRoom = (room: string) => post<Ok>("/api/room/leave", { room });
export const deleteRoom = (room: string) => post<Ok>("/api/room/delete", { room });
export const sendRoomMessage = (room: string, text: string) => post<Ok>("/api/message/send", { room, text });
export const roomMessages = (room: string) =>
  post<{ messages: RoomMessage[] | null }>("/api/room/messages", { room }).then((r) => r.messages ?? []);

// ---- Wallet and notifications -----------------------------------------------------------------

export interface Transaction {
  type: string;
  amount: string;
  address: string;
  domain: string;
  tx_hash: string;
  message?: string;
  timestamp: string;
}
export interface AppNotification {
  id: string;
  type: string;
  title: string;
  message: string;
  amount?: string;
  from_peer?: string;
  from_domain?: string;
  tx_hash?: string;
  timestamp: string;
  read: boolean;
}
export const wallet = () => get<{ address: string }>("/api/wallet");
export const walletBalances = () =>
  get<{ tovr_balance: string; eth_balance: string; usdc_balance: string }>("/api/wallet/balances");
export const tokenBalance = () => get<{ balance: string }>("/api/wallet/token-balance");
export const faucetStatus = () =>
  get<{ balance: string; has_claimed: boolean; available: boolean }>("/api/faucet/status");
export const faucetClaim = () => post<{ txHash: string }>("/api/faucet/claim");
export const sendTokens = (to: string, amount: string, to_domain: string, message: string) =>
  post<{ txHash: string }>("/api/wallet/send-tokens", { to, amount, to_domain, message });
export const transactions = () =>
  get<{ transactions: Transaction[] | null }>("/api/wallet/transactions").then((r) => r.transactions ?? []);
export const notifications = () =>
  get<{ notifications: AppNotification[] | null }>("/api/notifications").then((r) => r.notifications ?? []);
export const markNotificationRead = (id: string) => post<Ok>("/api/notifications/read", { id });
export const clearNotifications = () => post<Ok>("/api/notifications/clear");

// ---- Calls --------------------------------------------------------------------------------

export interface CallInfo {
  call_id: string;
  peer_id: string;
  peer_domain: string;
  state?: string;
  is_muted: boolean;
  is_initiator: boolean;
  start_time: number | string;
  call_type: string;
}
export interface CallEvent {
  type: string;
  state?: string;
  call?: CallInfo;
  from?: string;
  from_domain?: string;
  to?: string;
  call_id?: string;
  sdp?: string;
  candidate?: string;
  reason?: string;
  call_type?: string;
  timestamp?: number;
}
export const callState = () => get<{ state: string; call?: CallInfo }>("/api/call/state");
export const callInitiate = (peer_id: string, domain: string, call_type: "audio" | "video") =>
  post<{ call_id: string }>("/api/call/initiate", { peer_id, domain, call_type });
export const callAccept = () => post<Ok>("/api/call/accept");
export const callReject = (reason = "") => post<Ok>("/api/call/reject", { reason });
export const callEnd = () => post<Ok>("/api/call/end");
export const callSDP = (type: "offer" | "answer", sdp: string) => post<Ok>("/api/call/sdp", { type, sdp });
export const callICE = (candidate: string) => post<Ok>("/api/call/ice", { candidate });
export const callMute = (muted: boolean) => post<Ok>("/api/call/mute", { muted });
export const callActive = () => post<Ok>("/api/call/active");
/** The call event stream; each message's data is one CallEvent. */
export const callEvents = () => new EventSource("/api/call/signals");
/**
 * The ICE settings the app was built with: a file of the build ("ice-config.json", set by
 * the network's operator), not a route of the node. A missing or bad file gives no servers.
 */
export async function iceConfig(): Promise<RTCConfiguration> {
  try {
    const res = await fetcher("/ice-config.json", { cache: "no-store" });
    if (!res.ok) return { iceServers: [] };
    const v = (await res.json()) as { iceServers?: RTCIceServer[]; iceTransportPolicy?: RTCIceTransportPolicy };
    const out: RTCConfiguration = { iceServers: Array.isArray(v.iceServers) ? v.iceServers : [] };
    if (v.iceTransportPolicy === "relay" || v.iceTransportPolicy === "all") out.iceTransportPolicy = v.iceTransportPolicy;
    return out;
  } catch {
    return { iceServers: [] };
  }
}

// ---- Games --------------------------------------------------------------------------------

export interface Card {
  suit: string;
  rank: string;
}
/** The settings a table is created with. */
export interface TableSettings {
  name: string;
  small_blind: number;
  big_blind: number;
  min_buy_in: number;
  max_buy_in: number;
  max_players: number;
}
export interface TableInfo extends TableSettings {
  table_id: string;
  player_count: number;
  status: string;
  created_at: string;
}
export interface PokerPlayer {
  peer_id: string;
  domain: string;
  seat_index: number;
  chips: number;
  current_bet: number;
  total_bet: number;
  status: string;
  is_dealer: boolean;
  is_small_blind: boolean;
  is_big_blind: boolean;
  is_current_turn: boolean;
  hole_cards?: Card[];
}
export interface Winner {
  player_id: string;
  domain: string;
  amount: number;
  hand_rank: string;
  hand_cards: Card[] | null;
  pot_type: string;
}
export interface GameState {
  table_id: string;
  table_name: string;
  phase: string;
  players: PokerPlayer[] | null;
  community_cards: Card[] | null;
  pot: number;
  side_pots?: { amount: number; eligible: string[] }[];
  current_bet: number;
  current_player: number;
  dealer_index: number;
  small_blind: number;
  big_blind: number;
  min_buy_in: number;
  max_buy_in: number;
  hand_number: number;
  last_action?: Record<string, unknown>;
  turn_start_time?: number;
  turn_timeout: number;
  winners?: Winner[];
}
export const gamesList = () =>
  get<{ id: string; name: string; description: string; available: boolean }[]>("/api/games/list");
export const pokerTables = () => get<TableInfo[] | null>("/api/games/poker/tables").then((r) => r ?? []);
export const pokerCreate = (t: TableSettings) => post<{ table_id: string }>("/api/games/poker/create", t);
export const pokerJoin = (table_id: string, seat_index: number, buy_in: number) =>
  post<{ state: GameState }>("/api/games/poker/join", { table_id, seat_index, buy_in });
export const pokerLeave = (table_id: string) => post<Ok>("/api/games/poker/leave", { table_id });
export const pokerStart = (table_id: string) =>
  post<{ state?: GameState; pending?: boolean }>("/api/games/poker/start", { table_id });
export const pokerAction = (table_id: string, action: string, amount: number) =>
  post<{ state?: GameState; pending?: boolean }>("/api/games/poker/action", { table_id, action, amount });
export const pokerState = (table_id: string) => get<GameState>("/api/games/poker/state" + q({ table_id }));
/** The table's event stream: "state" events carry a GameState. */
export const pokerEvents = (table_id: string) => new EventSource("/api/games/poker/events" + q({ table_id }));
export const adminPokerTables = () =>
  get<{ tables: TableInfo[] }>("/api/admin/games/poker/tables").then((r) => r.tables ?? []);
export const adminPokerCreate = (t: { name: string; small_blind: number; big_blind: number; max_players: number }) =>
  post<{ table_id: string; authority_id: string }>("/api/admin/games/poker/create", t);
export const adminPokerDelete = (table_id: string) => post<Ok>("/api/admin/games/poker/delete", { table_id });

// ---- Websites ----------------------------------------------------------------------------

export const bookmarks = () => get<{ bookmarks: string[] | null }>("/api/bookmarks").then((r) => r.bookmarks ?? []);
export const addBookmark = (domain: string) => post<Ok>("/api/bookmarks", { domain });
export const deleteBookmark = (domain: string) => post<Ok>("/api/bookmarks/delete", { domain });
/** Where a site page is shown: "/browse/" answers errors as a page, "/proxy/" as text. */
export function siteUrl(address: string, via: "browse" | "proxy" = "browse"): string {
  let a = address.trim().replace(/^https?:\/\//, "");
  const slash = a.indexOf("/");
  let host = slash < 0 ? a : a.slice(0, slash);
  const path = slash < 0 ? "" : a.slice(slash + 1);
  host = host.replace(/\.tovr$/i, "");
  a = encodeURIComponent(host) + ".tovr/" + path;
  return `/${via}/${a}`;
}

// ---- Virtual LAN -----------------------------------------------------------------------------

export interface PrivatePeersSettings {
  enabled: boolean;
  tunEnabled: boolean;
  peers: ({ address: string; domain?: string } | string)[] | null;
}
export const privatePeers = () => get<PrivatePeersSettings>("/api/private-peers");
export const savePrivatePeers = (s: PrivatePeersSettings) =>
  post<Ok>("/api/private-peers", { enabled: s.enabled, tunEnabled: s.tunEnabled, peers: s.peers });
export const tunInit = () => post<{ message: string }>("/api/tun/init");
export const tunCheck = () => get<{ exists: boolean; message?: string }>("/api/tun/check");
export const tunRecreate = () => post<{ message: string }>("/api/tun/recreate");
export const ping = (ip: string) => post<{ message: string }>("/api/ping", { ip });
export const lanProxyUrl = (ipPort: string, path = "/") =>
  "/lanproxy/" + ipPort.trim() + (path.startsWith("/") ? path : "/" + path);

export interface ScanEvent {
  type: "start" | "port" | "progress" | "complete";
  ip?: string;
  totalPorts?: number;
  port?: number;
  scanned?: number;
  total?: number;
  percent?: number;
}
/** Scans a LAN host's ports; `onEvent` hears the stream's events until it ends or `signal` aborts. */
export async function portScan(ip: string, onEvent: (e: ScanEvent) => void, signal?: AbortSignal): Promise<void> {
  let res: Response;
  try {
    res = await fetcher("/api/portscan", {
      method: "POST",
      body: JSON.stringify({ ip }),
      headers: { "Content-Type": "application/json" },
      signal,
    });
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : "network error", 0);
  }
  const type = res.headers.get("Content-Type") ?? "";
  if (!type.startsWith("text/event-stream") || !res.body) {
    await readAnswer(res);
    return;
  }
  await readEventStream(res.body, (data) => onEvent(JSON.parse(data) as ScanEvent));
}

/** Reads "data:" lines of a server-sent event stream from a fetch body. */
export async function readEventStream(body: ReadableStream<Uint8Array>, onData: (data: string) => void) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buf = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let cut: number;
    while ((cut = buf.indexOf("\n\n")) >= 0) {
      const block = buf.slice(0, cut);
      buf = buf.slice(cut + 2);
      const data = block
        .split("\n")
        .filter((l) => l.startsWith("data:"))
        .map((l) => l.slice(5).trimStart())
        .join("\n");
      if (data) onData(data);
    }
  }
}

// ---- Settings --------------------------------------------------------------------------------

export type Profile = Record<string, string>;
export const profile = () => get<{ profile: Profile | null }>("/api/profile").then((r) => r.profile ?? {});
export const saveProfile = (p: Profile) => post<Ok>("/api/profile", p);
export function uploadPhoto(file: File): Promise<{ photoPath: string }> {
  const form = new FormData();
  form.append("photo", file, file.name);
  return post<{ photoPath: string }>("/api/upload-profile-photo", form);
}
export const notificationSettings = () =>
  get<{ settings: Record<string, string> | null }>("/api/notification-settings").then((r) => r.settings ?? {});
export const saveNotificationSettings = (s: Record<string, string>) => post<Ok>("/api/notification-settings", s);

export interface PrivacySettings {
  blockIncomingMessages: boolean;
  blockIncomingCalls: boolean;
  allowedMessagePeers: string[] | null;
  allowedCallPeers: string[] | null;
}
export const privacy = () => get<PrivacySettings>("/api/privacy");
export const savePrivacy = (s: PrivacySettings) => post<Ok>("/api/privacy", s);

export const checkUpdates = () =>
  get<{
    updateAvailable: boolean;
    currentVersion?: string;
    latestVersion?: string;
    releaseNotes?: unknown;
    error?: string;
  }>("/api/updates/check");
export const downloadUpdate = () => post<Ok>("/api/updates/download");
export const updateProgress = () => get<{ percent: number }>("/api/updates/progress");
export const restart = () => post<Ok>("/api/restart");

export const backupStats = () =>
  get<{
    dmCount: number;
    roomCount: number;
    filesSizeMB: number;
    dataDirSizeMB: number;
    binaryPath: string;
    dataDir: string;
    peerId: string;
  }>("/api/backup/stats");
export const backupCreate = () => post<{ zipPath: string }>("/api/backup/create");
export const backupDownloadUrl = () => "/api/backup/download";
export const keyArchiveUrl = () => "/api/backup/download-key";
export const backupOpenFolder = (target: "data" | "binary") => post<Ok>("/api/backup/open-folder" + q({ target }));
export const banStatus = () => get<{ isBanned: boolean }>("/api/ban/status");
export const banCheck = () => post<{ isBanned: boolean }>("/api/ban/check");

// ---- Administration ---------------------------------------------------------------------------

export interface Bootnode {
  peerId: string;
  address: string;
  status: string;
  latency: number;
  lastChecked: number;
  version: string;
  wallet: string;
  alias: string;
}
export interface Forwarded {
  bootnodesUpdated: number;
  lastError: string;
}
export const adminBootnodes = () => get<{ bootnodes: Bootnode[]; error?: string }>("/api/admin/bootnodes");
export const adminActivities = () =>
  get<{ activities: Record<string, { action: string; target: string; startedAt: number }> }>(
    "/api/admin/bootnodes/activities",
  ).then((r) => r.activities ?? {});
export const adminPingBootnode = (peer_id: string) =>
  post<{ online: boolean; latency: number; version: string; wallet: string }>("/api/admin/bootnodes/ping", {
    peer_id,
  });
export const adminSetAlias = (peer_id: string, alias: string) =>
  post<Forwarded>("/api/admin/bootnodes/alias", { peer_id, alias });
export const adminRestartBootnode = (peer_id: string) =>
  post<{ message: string }>("/api/admin/bootnodes/restart", { peer_id });
export const adminCheckBootnodeUpdate = (peer_id: string) =>
  post<{ currentVersion: string; latestVersion: string; updateAvailable: boolean }>(
    "/api/admin/bootnodes/check-update",
    { peer_id },
  );
export const adminUpdateBootnode = (peer_id: string) =>
  post<{ message: string }>("/api/admin/bootnodes/update", { peer_id });
export const adminBootnodeConsole = (peer_id: string) =>
  post<{ logs: string[] }>("/api/admin/bootnodes/console", { peer_id }).then((r) => r.logs ?? []);
export const adminSetPage = (page: string, visible: boolean) =>
  post<Forwarded>("/api/admin/settings/pages", { page, visible });
export const adminSubAdmins = () =>
  get<{ sub_admins: string[] | null }>("/api/admin/subadmins").then((r) => r.sub_admins ?? []);
export const adminSetSubAdmin = (peer_id: string, is_admin: boolean) =>
  post<Forwarded>("/api/admin/subadmins/set", { peer_id, is_admin });
export const adminBan = (peer_id: string) => post<Ok>("/api/admin/ban-peer", { peer_id });
export const adminUnban = (peer_id: string) => post<Ok>("/api/admin/unban-peer", { peer_id });
export const contractRead = (contract: string, fn: string, args: unknown[]) =>
  post<unknown>("/api/admin/contract-read", { contract, function: fn, args });
export const contractWrite = (contract: string, fn: string, args: unknown[]) =>
  post<unknown>("/api/admin/contract-write", { contract, function: fn, args });
