#!/usr/bin/env python3
# Posts a fixed number of messages to /api/sms/send over several keep-alive connections and
# checks that each is answered 202. Usage: send_fixed_load.py host:port token connections per-connection
import socket
import sys
import threading

host, port = sys.argv[1].rsplit(":", 1)
token, conns, per = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
errors = []


def request(c, n):
    body = f'{{"receiver":"+49170{(c * 100000 + n) % 10000000:07d}","body":"load test message"}}'
    return (f"POST /api/sms/send HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


def one(c):
    s = socket.create_connection((host, int(port)))
    buf = b""
    for n in range(per):
        s.sendall(request(c, n))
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
        if not head.startswith(b"HTTP/1.1 202"):
            errors.append(head[:40])
        buf = rest[length:]
    s.close()


threads = [threading.Thread(target=one, args=(c,)) for c in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if errors:
    print("errors:", len(errors), errors[:3], file=sys.stderr)
    sys.exit(1)
