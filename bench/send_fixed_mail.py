#!/usr/bin/env python3
# Sends a fixed number of small mails over several SMTP connections, each transaction pipelined
# as the SMTP load driver sends it (MAIL, RCPT and DATA in one write, then the text), and checks
# that each is accepted. Usage: send_fixed_mail.py host:port connections per-connection
import socket
import sys
import threading

host, port = sys.argv[1].rsplit(":", 1)
conns, per = int(sys.argv[2]), int(sys.argv[3])
errors = []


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


def one(c):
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


threads = [threading.Thread(target=one, args=(c,)) for c in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if errors:
    print("errors:", len(errors), errors[:3], file=sys.stderr)
    sys.exit(1)
