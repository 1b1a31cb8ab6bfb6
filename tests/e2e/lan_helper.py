#!/usr/bin/env python3
"""Small network programs for the virtual-LAN scenario, run inside a host namespace.

  lan_helper.py echo-server IP PORT          echoes every TCP connection back
  lan_helper.py echo-client IP PORT BYTES    sends BYTES random bytes, prints "ECHO OK" when all came back equal
  lan_helper.py udp-listen IP PORT           prints "got <payload>" per datagram
  lan_helper.py http-server IP PORT          the LAN web server of the proxy checks
Servers print "ready" once listening.
"""
import hashlib
import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def echo_server(ip, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((ip, port))
    srv.listen(16)
    print("ready", flush=True)

    def serve(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def echo_client(ip, port, total):
    data = os.urandom(total)
    sock = socket.create_connection((ip, port), timeout=30)
    sock.settimeout(30)
    got = bytearray()

    def reader():
        while len(got) < total:
            chunk = sock.recv(65536)
            if not chunk:
                return
            got.extend(chunk)

    t = threading.Thread(target=reader)
    t.start()
    sock.sendall(data)
    t.join(60)
    sock.close()
    same = hashlib.sha256(bytes(got)).digest() == hashlib.sha256(data).digest()
    print("ECHO OK" if same else "ECHO BAD %d of %d" % (len(got), total), flush=True)


def udp_listen(ip, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((ip, port))
    print("ready", flush=True)
    while True:
        data, _ = sock.recvfrom(4096)
        print("got " + data.decode(errors="replace"), flush=True)


class LanPage(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/redir":
            self.send_response(302)
            self.send_header("Location", "/login")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/abs":
            self.send_response(302)
            self.send_header("Location", "https://example.invalid/x")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"<p>one</p>", b"<p>two</p>", b"<p>three</p>"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            body = json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


def http_server(ip, port):
    srv = ThreadingHTTPServer((ip, port), LanPage)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    mode, ip, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "echo-server":
        echo_server(ip, port)
    elif mode == "echo-client":
        echo_client(ip, port, int(sys.argv[4]))
    elif mode == "udp-listen":
        udp_listen(ip, port)
    elif mode == "http-server":
        http_server(ip, port)
