import type { PendingDM } from "../api";

/**
 * The pending conversations that are a peer's request to write: those holding at least
 * one message from that peer. A conversation holding only this node's own messages (files
 * sent to a peer never accepted) is listed as pending by the node too, but it is no one's
 * request: the app shows it as an ordinary conversation.
 */
export function requestsOf(pending: PendingDM[]): PendingDM[] {
  return pending.filter((p) => p.messages.some((m) => m.from === p.peer_id));
}
