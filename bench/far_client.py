#!/usr/bin/python3
"""One mail from a minimal client that pipelines, for the far-upstream rows of run_bench.py.

Sends one small mail and prints the milliseconds from the start of its connect to the 250
after the message data and to the 221, as "T250 T221". Directly to the upstream it behaves as
a careful client: TLS 1.3, AUTH PLAIN with its initial response in one group with MAIL, RCPT
and DATA, QUIT in one group with the message data. Through the proxy it greets with an EHLO
that names the entry's domain and pipelines the same way behind the proxy's answer (path
proxy-helo: greets with HELO and pipelines MAIL, RCPT and DATA all the same).

Usage: far_client.py --host H --port P --path direct|proxy|proxy-helo|probe --security none|starttls|tls
                     --method plain|login --domain D [--ca FILE] [--user U --password W]
"""

import argparse
import base64
import socket
import ssl
import sys
import time

LIMIT = 30.0


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def send(self, text):
        self.sock.sendall(text.encode())

    def reply(self, code):
        """Reads one whole reply; raises unless its code is `code`."""
        while True:
            end = self.pending.find(b"\r\n")
            while end < 0:
                data = self.sock.recv(65536)
                if not data:
                    raise RuntimeError(f"closed while {code} was awaited")
                self.pending += data
                end = self.pending.find(b"\r\n")
            line, self.pending = self.pending[:end], self.pending[end + 2:]
            if not line.startswith(str(code).encode()):
                raise RuntimeError(f"{code} expected, got {line[:80]!r}")
            if line[3:4] != b"-":
                return

    def wrap(self, context, name):
        self.sock = context.wrap_socket(self.sock, server_hostname=name)


def main():
    parser = argparse.ArgumentParser()
    for name in ("--host", "--port", "--path", "--security", "--method", "--domain"):
        parser.add_argument(name, required=True)
    parser.add_argument("--ca")
    parser.add_argument("--user", default="benchuser")
    parser.add_argument("--password", default="bench-secret")
    args = parser.parse_args()
    context = ssl.create_default_context(cafile=args.ca) if args.ca else None
    if context:
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    mail = (f"MAIL FROM:<sender@{args.domain}>\r\nRCPT TO:<rcpt@far.example>\r\nDATA\r\n")
    body = "Subject: far\r\n\r\n" + "x" * 70 + "\r\n.\r\nQUIT\r\n"
    started = time.monotonic()
    sock = socket.create_connection((args.host, int(args.port)), timeout=LIMIT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.path == "probe":  # one round trip: the connect alone
        print(f"{(time.monotonic() - started) * 1000:.1f} 0")
        return 0
    peer = Peer(sock)
    if args.path in ("proxy", "proxy-helo"):
        peer.reply(220)
        # proxy-helo: the sender's address chooses the entry, on the MAIL FROM hand-over
        peer.send("HELO pc\r\n" if args.path == "proxy-helo" else f"EHLO pc.{args.domain}\r\n")
        peer.reply(250)
        peer.send(mail)
        for code in (250, 250, 354):
            peer.reply(code)
    else:
        if args.security == "tls":
            peer.wrap(context, args.host)
        peer.reply(220)
        peer.send("EHLO pc\r\n")
        peer.reply(250)
        if args.security == "starttls":
            peer.send("STARTTLS\r\n")
            peer.reply(220)
            peer.wrap(context, args.host)
            peer.send("EHLO pc\r\n")
            peer.reply(250)
        if args.method == "plain":
            secret = f"{args.user}\0{args.user}\0{args.password}".encode()
            peer.send("AUTH PLAIN " + base64.b64encode(secret).decode() + "\r\n" + mail)
            codes = (235, 250, 250, 354)
        else:
            peer.send("AUTH LOGIN\r\n")
            peer.reply(334)
            peer.send(base64.b64encode(args.user.encode()).decode() + "\r\n")
            peer.reply(334)
            peer.send(base64.b64encode(args.password.encode()).decode() + "\r\n")
            peer.reply(235)
            peer.send(mail)
            codes = (250, 250, 354)
        for code in codes:
            peer.reply(code)
    peer.send(body)
    peer.reply(250)
    data_done = time.monotonic()
    peer.reply(221)
    quit_done = time.monotonic()
    print(f"{(data_done - started) * 1000:.1f} {(quit_done - started) * 1000:.1f}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, RuntimeError) as error:
        print(f"fail {error}")
        sys.exit(1)
