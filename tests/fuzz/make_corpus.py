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
