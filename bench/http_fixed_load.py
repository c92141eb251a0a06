#!/usr/bin/env python3
# Sends a fixed number of keep-alive GET requests over several connections and checks each
# answer. Usage: http_fixed_load.py host:port path connections requests-per-connection
import socket
import sys
import threading

host, port = sys.argv[1].rsplit(":", 1)
path, conns, per = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
errors = []


def one():
    s = socket.create_connection((host, int(port)))
    buf = b""
    for _ in range(per):
        s.sendall(request)
        while b"\r\n\r\n" not in buf:
            data = s.recv(65536)
            if not data:
                errors.append("closed")
                return
            buf += data
        head, _, rest = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(rest) < length:
            rest += s.recv(65536)
        if not head.startswith(b"HTTP/1.1 200"):
            errors.append(head[:40])
        buf = rest[length:]
    s.close()


threads = [threading.Thread(target=one) for _ in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if errors:
    print("errors:", len(errors), errors[:3], file=sys.stderr)
    sys.exit(1)
