#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/<target>/ from the values the unit
tests use. Each target's input layout is described in its own source file. Run it again
after changing a layout; it replaces only the seed_* files."""
import json
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
A = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"
B = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz"
C = "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq"
CID_A = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6"
ED_PUB_A = bytes.fromhex("1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e")
SIGNED_TX = bytes.fromhex(
    "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939"
    "bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297f"
    "b1966a3b6d83")


def compact(v):
    return json.dumps(v, separators=(",", ":"))


def b58decode(s):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = 0
    for ch in s:
        n = n * 58 + alphabet.index(ch)
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return b"\x00" * (len(s) - len(s.lstrip("1"))) + body


def chunks(*sizes):
    return bytes([len(sizes)]) + bytes(sizes)


def frame(header):
    h = header.encode()
    return struct.pack(">I", len(h)) + h


def write(target, seeds):
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    for old in d.glob("seed_*"):
        old.unlink()
    for i, s in enumerate(seeds):
        (d / f"seed_{i:02d}").write_bytes(s if isinstance(s, bytes) else s.encode())


def rlp(item):
    if isinstance(item, list):
        payload = b"".join(rlp(x) for x in item)
        return length_prefix(len(payload), 0xC0) + payload
    if len(item) == 1 and item[0] < 0x80:
        return item
    return length_prefix(len(item), 0x80) + item


def length_prefix(n, base):
    if n < 56:
        return bytes([base + n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([base + 55 + len(b)]) + b


def word(n):
    return n.to_bytes(32, "big")


def abi_string(s):
    b = s.encode()
    return word(len(b)) + b + b"\x00" * ((32 - len(b) % 32) % 32)


json_values = [
    compact({"type": "hello", "from": A, "nested": [1, 2.5, -3e4, True, None, {"k": "a\"b\\c"}]}),
    '"text with \\u003c escapes \\n"',
    "12345 ",
    'true false null',
    compact({"success": True}) + "\n" + compact({"success": False, "error": "blocked"}),
]
write("json_stream", [b"\x00\x00" + v.encode() for v in json_values] +
      [chunks(1, 2, 3) + b"\x00" + json_values[0].encode(), chunks(5) + b"\x10" + json_values[4].encode()])

write("multiaddr", [
    b"\x00/ip4/127.0.0.1/tcp/4001/p2p/" + A.encode(),
    b"\x00/ip6/::1/udp/4001/quic-v1",
    b"\x00/dns4/boot.test/tcp/4001/p2p/" + C.encode() + b"/p2p-circuit/p2p/" + B.encode(),
    b"\x00/ip4/198.18.0.2/tcp/443/tls/sni/example.test/ws",
    b"\x00/ip6zone/eth0/ip6/fe80::1/tcp/1/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
    b"\x01" + bytes.fromhex("047f000001060fa1") + bytes.fromhex("a503") + bytes([len(b58decode(A))]) + b58decode(A),
    b"\x01" + bytes.fromhex("047f000001060fa1a202"),
    b"\x02" + A.encode(),
    b"\x02" + CID_A.encode(),
    b"\x02QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
    b"\x03" + b58decode(A),
    b"\x04" + bytes.fromhex("08011220") + ED_PUB_A,
])

write("rlp", [
    b"\x00" + rlp([b"\x09", b"\x04\xa8\x17\xc8\x00", [b"dog", b"cat"], b"", b"\x7f", b"x" * 60]),
    b"\x00" + rlp(b"a" * 1100),
    b"\x01" + SIGNED_TX,
])

write("abi", [
    b"\x00\x00" + word(1),
    b"\x00\x03" + word(32) + abi_string("alice"),
    b"\x02\x06" + word(32) + abi_string("hello world"),
    b"\x02\x07" + word(64) + word(128) + word(2) + word(64) + word(128) + abi_string("a") + abi_string("bb") +
    abi_string("tail"),
    b"\x02\x0a" + word(64) + word(224) + word(96) + word(7) + word(1) + abi_string("name") + abi_string("t"),
    b"\x01\x00\x02" + word(5) + word(6) + word(7),
    b"\x03\x00(string,uint256[2],(bytes32,address)[])",
])

transfer = compact({"from": A, "file_id": "f1", "file_name": "notes.txt", "file_size": 5, "mime_type": "text/plain"})
relay = compact({"target": B, "from": A, "file_id": "f2", "file_name": "a.bin", "file_size": 3,
                 "mime_type": "application/octet-stream"})
write("file_frame", [
    b"\x00\x00" + frame(transfer) + b"hello",
    b"\x00" + chunks(1, 3, 7) + frame(transfer) + b"hello",
    b"\x00\x00" + frame(transfer.replace("notes.txt", "../../etc/x")) + b"hello",
    b"\x00\x00" + frame(transfer) + b"hello, and more",
    b"\x01\x00" + frame(transfer.replace(A, B)) + b"hello",
    b"\x02\x00" + frame(relay) + b"abc",
    b"\x00\x00" + b"\x00\x01\x00\x01{",
])

lines = [
    {"type": "leave_table", "table_id": "t1", "player_id": A, "timestamp": 5},
    {"type": "request_action", "table_id": "t", "player_id": A, "timestamp": 1, "payload": {"action": "raise", "amount": 80}},
    {"type": "create_table", "table_id": "t2", "player_id": A, "timestamp": 2,
     "payload": {"name": "n", "small_blind": 1, "big_blind": 2, "min_buy_in": 3, "max_buy_in": 4, "max_players": 5,
                 "authority_id": C, "admin_created": True}},
    {"type": "join_table", "table_id": "t2", "player_id": A, "timestamp": 3, "payload": {"seat_index": -1, "buy_in": 300}},
    {"type": "request_tables", "table_id": "", "player_id": "", "timestamp": 4},
    {"type": "tables_list", "table_id": "", "player_id": C, "timestamp": 4, "payload": {"tables": []}},
]
write("poker_line", [b"\x00" + (compact(l) + "\n").encode() for l in lines] +
      [chunks(2, 9) + (compact(lines[1]) + "\nnext").encode()])

write("bootnode_txt", [
    f"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/{A}",
    f"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/{A}/d/m",
    f"dnsaddr=/p2p/{A}/d",
    f"dnsaddr=/ip4/1.2.3.4/tcp/1/p2p/{A}/p2p-circuit/p2p/{B}",
    "dnsaddr=/dns4/boot.test/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/m",
])

site_request = {"method": "GET", "path": "/index.html", "headers": {"Accept": "text/html"}}
write("web_frames", [
    b"\x00" + compact(site_request).encode(),
    b"\x00" + compact(dict(site_request, path="/a/../a/b.txt")).encode(),
    b"\x00" + compact(dict(site_request, path="/link.txt")).encode(),
    b"\x00" + compact(dict(site_request, path="/up/secret.txt")).encode(),
    b"\x00" + compact(dict(site_request, path="\\..\\secret.txt")).encode(),
    b"\x00" + compact(dict(site_request, path="/img.png")).encode(),
    b"\x01" + compact(dict(site_request, target_peer_id="not-a-peer")).encode(),
    b"\x02" + compact({"status_code": 200, "headers": {"Content-Type": "text/html", "X-A": "b"},
                       "body": "<p>hi</p>", "is_base64": False}).encode(),
    b"\x02" + compact({"status_code": 404, "headers": {"Set-Cookie": "a\r\nInjected: 1"}, "body": "aGk=",
                       "is_base64": True}).encode(),
    b"\x03GET http://alice.tovr/a%20b?q=1 HTTP/1.1\r\nHost: alice.tovr\r\nUser-Agent: x\r\n\r\n",
    b"\x03GET /page HTTP/1.1\r\nHost: bob.tovr:8080\r\n\r\n",
])

card = {"suit": "hearts", "rank": "A"}
player = {"peer_id": A, "domain": "alice", "chips": 990, "current_bet": 10, "folded": False, "all_in": False,
          "seat_index": 0, "hole_cards": [card, {"suit": "spades", "rank": "10"}], "is_active": True}
state = {"table_id": "t1", "phase": "preflop", "players": [player, dict(player, peer_id=B, seat_index=1)],
         "community_cards": [card], "pot": 20, "side_pots": [{"amount": 20, "eligible_players": [A, B]}],
         "current_bet": 10, "current_player": 1, "dealer_index": 0, "small_blind": 5, "big_blind": 10,
         "min_buy_in": 100, "max_buy_in": 1000, "hand_number": 3,
         "last_action": {"player_id": A, "action": "call", "amount": 10},
         "turn_start_time": 1, "turn_timeout": 30, "winners": [{"player_id": A, "amount": 20, "hand_name": "Pair"}]}
write("poker_payload", [
    b"\x00" + compact(state).encode(),
    b"\x01" + compact([card, {"suit": "clubs", "rank": "2"}]).encode(),
    b"\x02" + compact(lines[2]["payload"]).encode(),
    b"\x03" + compact({"action": "raise", "amount": 80}).encode(),
    b"\x04" + compact({"tables": [{"table_id": "t1", "name": "n", "players": 2, "max_players": 6, "small_blind": 5,
                                   "big_blind": 10, "creator_id": A, "authority_id": C, "admin_created": False}]}).encode(),
    b"\x05" + compact(player).encode(),
])

STORE_FILES = ["dm", "privacy_settings", "page_visibility", "sub_admins", "bootnode_aliases", "publictalk", "rooms",
               "version", "settings", "private_peers", "peers", "mydomain", "domain_deleted", "domains",
               "transactions", "notifications", "poker_tables", "domainpayments", "id", "filemap", "bookmarks",
               "profile", "notification_settings"]
store_seeds = {
    "dm": [[{"from": A, "nick": "alice", "message": "hi", "timestamp": "2026-01-02T03:04:05.123456789Z"}]],
    "privacy_settings": [{"blockIncomingMessages": True, "allowedPeers": [B]}, {"blockIncomingMessages": "yes"}],
    "page_visibility": [{"games": False, "rooms": True}],
    "sub_admins": [[A, B], ["A", "A"]],
    "bootnode_aliases": [{C: "boot one"}],
    "publictalk": [{"general": [{"from": A, "nick": "a", "message": "m", "timestamp": "2026-01-02T03:04:05Z"}]}],
    "rooms": [{"general": {"name": "general", "creator": A, "created": "2026-01-02T03:04:05Z"}}],
    "version": [{"version": "1.2.3", "sha256": "00", "signature": ""}],
    "settings": [{"privatePeersEnabled": True}, {"theme": "dark", "privatePeersEnabled": "true"}],
    "private_peers": [{B: {"peer_id": B, "addrs": ["/ip4/127.0.0.1/tcp/4001"]}}],
    "peers": [{B: {"addrs": ["/ip4/127.0.0.1/tcp/4001"], "wallet": "0x" + "11" * 20}}],
    "mydomain": [{"domain": "alice.tovr", "peer_id": A}],
    "domain_deleted": [""],
    "domains": [{"alice.tovr": A}, {"domains": {"alice.tovr": {"owner": A, "registered": 1}}}],
    "transactions": [[{"hash": "0x" + "ab" * 32, "from": "0x" + "11" * 20, "to": "0x" + "22" * 20, "amount": "1",
                       "timestamp": "2026-01-02T03:04:05Z", "status": "pending"}]],
    "notifications": [[{"id": "1", "type": "payment", "message": "m", "read": False, "timestamp": "2026-01-02T03:04:05Z"}]],
    "poker_tables": [[{"table_id": "t1", "name": "n", "small_blind": 5, "big_blind": 10, "min_buy_in": 100,
                       "max_buy_in": 1000, "max_players": 6, "creator_id": A, "authority_id": C}]],
    "domainpayments": [[{"domain": "alice.tovr", "buyer": A, "amount": 5, "seen": False}]],
    "id": [{"key": "secret"}, {"PrivKey": "CAESQH4IMGF8Sn3oOSXfsmlFVrEpNsR3oOH+suFI7J2mD+fR7R6PrixKFEuL6P1LR789Ozs0uHHDys9gEPDkLUdPzifg"}],
    "filemap": [{"f1": "notes.txt"}],
    "bookmarks": [["alice.tovr", "bob.tovr"]],
    "profile": [{"nick": "alice", "bio": "x"}],
    "notification_settings": [{"sound": True}],
}
seeds = []
for i, name in enumerate(STORE_FILES):
    for v in store_seeds[name]:
        text = v if isinstance(v, str) else json.dumps(v, indent=2)
        seeds.append(bytes([i]) + text.encode())
        seeds.append(bytes([i | 0x80]) + text.encode()[: len(text) // 2])
write("stores", seeds)

routes = [line.split('"')[1] for line in (pathlib.Path(__file__).resolve().parents[2] / "src/portal/routes.cpp")
          .read_text().splitlines() if line.strip().startswith('{"/api/')]
bodies = {
    "dm": {"peer_id": B, "message": "hi"}, "room": {"room": "general", "message": "m"},
    "games": {"table_id": "t1", "action": "raise", "amount": 10, "name": "n", "small_blind": 5, "big_blind": 10},
    "domain": {"domain": "alice.tovr"}, "wallet": {"to": "0x" + "22" * 20, "amount": "1"},
    "admin": {"peer_id": B, "reason": "spam"}, "bookmarks": {"domain": "alice.tovr"},
    "privacy": {"blockIncomingMessages": True, "allowedPeers": [B]}, "profile": {"nick": "alice"},
    "call": {"peer_id": B, "call_id": "c1", "sdp": "v=0", "candidate": "c"}, "file": {"peer_id": B, "path": "/nonexistent"},
}
portal_seeds = []
for i, r in enumerate(routes):
    body = next((v for k, v in bodies.items() if k in r), {"peer_id": B})
    portal_seeds.append(bytes([i, 0]) + b"peer_id=" + B.encode() + b"&limit=5\n")
    portal_seeds.append(bytes([i, 1]) + b"\n" + compact(body).encode())
portal_seeds += [b"\xff\x00index.html\n", b"\xff\x00assets/../index.html?x=1\n", b"\xff\x00profile/" + A.encode() + b"\n"]
write("portal", portal_seeds)


def rpc(result):
    return compact({"jsonrpc": "2.0", "id": 1, "result": result}).encode()


log = {"address": "0x" + "11" * 20, "topics": ["0x" + "ab" * 32, "0x" + "00" * 31 + "01"], "data": "0x" + "00" * 31 + "05",
       "blockNumber": "0x10", "logIndex": "0x0", "transactionHash": "0x" + "cd" * 32, "removed": False}
receipt = {"transactionHash": "0x" + "cd" * 32, "status": "0x1", "blockNumber": "0x10", "gasUsed": "0x5208",
           "contractAddress": None, "logs": [log]}
write("rpc_answer", [
    b"\x00\x00" + rpc({"any": [1, "two"]}),
    b"\x00\x00" + compact({"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "execution reverted"}}).encode(),
    b"\x00\xf6" + b"<html>bad gateway</html>",
    b"\x01\x00" + rpc("0x1a"),
    b"\x02\x00" + rpc([log]),
    b"\x03\x00" + rpc(receipt),
    b"\x03\x00" + rpc(None),
    b"\x04\x00" + rpc(["0x" + "11" * 20, "0x" + "22" * 20]),
    b"\x05\x00" + rpc("0x4a817c800"),
    b"\x07\x00" + rpc("1337"),
    b"\x09\x00" + rpc("0x" + "cd" * 32),
    b"\x0b\x00" + rpc("0x" + "00" * 31 + "20" + "00" * 31 + "05" + "68656c6c6f" + "00" * 27),
])
