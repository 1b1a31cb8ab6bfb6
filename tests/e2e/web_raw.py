#!/usr/bin/env python3
"""Raw clients of a local HTTP proxy, for the website scenario.

    web_raw.py PORT CASES.json

CASES.json is a list of {"name", "send" (text, may be empty), "pad" (optional: that many
'a' bytes appended), "pause" (optional seconds to wait before sending)}. Every case runs
at once on its own connection to 127.0.0.1:PORT: it sends its bytes without ending its
writing half, then reads until the proxy closes (at most 60 s). Prints one JSON list of
{"name", "status_line", "bytes", "seconds", "closed"} in the order of the cases.
"""
import json
import socket
import sys
import threading
import time


def run_case(port, case, results, index):
    start = time.monotonic()
    got = b""
    closed = False
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        data = case.get("send", "").encode("latin-1") + b"a" * case.get("pad", 0)
        if case.get("pause"):
            time.sleep(case["pause"])
        try:
            s.sendall(data)
        except OSError:
            pass  # the proxy may close before it took everything
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            got += chunk
        s.close()
    except OSError as e:
        got = ("connect failed: %s" % e).encode()
    line = got.split(b"\r\n", 1)[0].decode("latin-1") if got else ""
    results[index] = {"name": case.get("name", ""), "status_line": line, "bytes": len(got),
                      "seconds": round(time.monotonic() - start, 2), "closed": closed,
                      "text": got[:2048].decode("latin-1")}


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        cases = json.load(f)
    results = [None] * len(cases)
    threads = [threading.Thread(target=run_case, args=(port, c, results, i)) for i, c in enumerate(cases)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
