#!/usr/bin/env python3
# Sends a fixed number of messages over several connections and checks that each is accepted:
#   rest: posts to /api/sms/send over keep-alive connections, each answered 202;
#   smtp: small mails, each transaction pipelined as the SMTP load driver sends it (MAIL, RCPT
#         and DATA in one write, then the text), each answered 250.
# Usage: send_fixed_load.py rest host:port token connections per-connection
#        send_fixed_load.py smtp host:port connections per-connection
import socket
import sys
import threading

kind = sys.argv[1]
host, port = sys.argv[2].rsplit(":", 1)
token = sys.argv[3] if kind == "rest" else ""
conns, per = (int(a) for a in sys.argv[-2:])
errors = []


def request(c, n):
    body = f'{{"receiver":"+49170{(c * 100000 + n) % 10000000:07d}","body":"load test message"}}'
    return (f"POST /api/sms/send HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


def rest(c):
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
        head, _, tail = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(tail) < length:
            tail += s.recv(65536)
        if not head.startswith(b"HTTP/1.1 202"):
            errors.append(head[:40])
        buf = tail[length:]
    s.close()


def replies(s, buf, n):
    out = []
    while len(out) < n:
        while b"\r\n" not in buf:
            data = s.recv(65536)
            if not data:
                raise EOFError("closed")
            buf += data
        line, _, buf = buf.partition(b"\r\n")
        if line[3:4] != b"-":
            out.append(line[:3])
    return out, buf


def smtp(c):
    s = socket.create_connection((host, int(port)))
    try:
        got, buf = replies(s, b"", 1)
        s.sendall(b"EHLO load\r\n")
        got, buf = replies(s, buf, 1)
        for n in range(per):
            rcpt = f"+49171{(c * 100000 + n) % 10000000:07d}"
            s.sendall(f"MAIL FROM:<load@home.lan>\r\nRCPT TO:<{rcpt}@sms.local>\r\nDATA\r\n".encode())
            got, buf = replies(s, buf, 3)
            if got != [b"250", b"250", b"354"]:
                errors.append(got)
                return
            s.sendall(b"Subject: load\r\n\r\nload test message\r\n.\r\n")
            got, buf = replies(s, buf, 1)
            if got != [b"250"]:
                errors.append(got)
                return
        s.sendall(b"QUIT\r\n")
        replies(s, buf, 1)
    except (OSError, EOFError) as e:
        errors.append(str(e))
    finally:
        s.close()


one = {"rest": rest, "smtp": smtp}[kind]
threads = [threading.Thread(target=one, args=(c,)) for c in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if errors:
    print("errors:", len(errors), errors[:3], file=sys.stderr)
    sys.exit(1)
