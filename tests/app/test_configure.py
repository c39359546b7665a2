"""`vellomir --configure ADDRESS` against a provider's world built on loopback: an https server
(certificate from the tests' CA) for the autoconfig documents and the provider database, and a
DNS server for MX and SRV records. It runs in a user, network and mount namespace of its own,
where /etc/hosts and /etc/resolv.conf are replaced so that the real names lead there.
"""

import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

PROGRAM = os.environ.get("VELLOMIR_PROGRAM", "")
HOSTS = ["autoconfig.example.test", "example.test", "autoconfig.thunderbird.net",
         "autoconfig.hostile.test"]


def namespaces_allowed():
    return shutil.which("unshare") and subprocess.run(
        ["unshare", "-rnm", "true"], capture_output=True).returncode == 0


if PROGRAM and "VELLOMIR_IN_NAMESPACE" not in os.environ and namespaces_allowed():
    # Ports 53 and 443 and the two files belong to this test's namespace alone.
    os.environ["VELLOMIR_IN_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "-rnm", sys.executable, "-m", "unittest", "-v",
                          "test_configure"])

from certs import certs, signed_for  # noqa: E402

try:
    from dnslib import MX, QTYPE, RCODE, RR, SRV  # noqa: E402
    from dnslib.server import BaseResolver, DNSLogger, DNSServer  # noqa: E402
except ImportError:
    BaseResolver = object


def config_xml(host, port, socket_type, username):
    return f"""<?xml version="1.0"?>
<clientConfig version="1.1"><emailProvider id="x"><domain>x</domain>
<displayName>Test Mail</displayName>
<incomingServer type="imap"><hostname>imap.{host}</hostname><port>993</port></incomingServer>
<outgoingServer type="smtp"><hostname>{host}</hostname><port>{port}</port>
<socketType>{socket_type}</socketType><authentication>password-cleartext</authentication>
<username>{username}</username></outgoingServer></emailProvider></clientConfig>""".encode()


DOCUMENTS = {
    ("autoconfig.example.test", "/mail/config-v1.1.xml"):
        config_xml("smtp.%EMAILDOMAIN%", 587, "STARTTLS", "%EMAILLOCALPART%"),
    ("autoconfig.thunderbird.net", "/v1.1/provider.test"):
        config_xml("smtp.provider.test", 465, "SSL", "%EMAILADDRESS%"),
    # A server name that would add a key of its own to the settings file.
    ("autoconfig.hostile.test", "/mail/config-v1.1.xml"):
        config_xml("smtp.hostile.test&#10;SMTP000=evil.test", 465, "SSL", "%EMAILADDRESS%"),
}


class Documents(BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        host = self.headers.get("Host", "").split(":")[0]
        body = DOCUMENTS.get((host, self.path.split("?")[0]))
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")

    def log_message(self, *args):
        pass


class Zone(BaseResolver):
    RECORDS = {
        ("hosted.test", "MX"): lambda: [MX("mx1.provider.test", 10)],
        ("msft.test", "MX"): lambda: [MX("msft-test.mail.protection.outlook.com", 0)],
        ("_submissions._tcp.srv.test", "SRV"): lambda: [SRV(0, 1, 465, "mail.elsewhere.test")],
        ("_submission._tcp.srv.test", "SRV"): lambda: [SRV(0, 1, 587, "smtp.srv.test")],
    }

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        for rdata in self.RECORDS.get((name, QTYPE[request.q.qtype]), lambda: [])():
            reply.add_answer(RR(request.q.qname, request.q.qtype, rdata=rdata, ttl=60))
        if not reply.rr:
            reply.header.rcode = RCODE.NXDOMAIN
        return reply


@unittest.skipUnless(PROGRAM and os.environ.get("VELLOMIR_IN_NAMESPACE") and
                     BaseResolver is not object, "needs the program, unshare and python3-dnslib")
class Configure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="vellomir-configure-")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for target, text in (("/etc/hosts", "".join(f"127.0.0.1 {h}\n" for h in HOSTS)),
                             ("/etc/resolv.conf", "nameserver 127.0.0.1\n")):
            path = os.path.join(cls.directory, os.path.basename(target))
            with open(path, "w", encoding="ascii") as f:
                f.write(text)
            subprocess.run(["mount", "--bind", path, target], check=True)
        cert = signed_for("documents", ",".join(f"DNS:{h}" for h in HOSTS))
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert.cert, cert.key)
        cls.https = ThreadingHTTPServer(("127.0.0.1", 443), Documents)
        cls.https.socket = context.wrap_socket(cls.https.socket, server_side=True)
        threading.Thread(target=cls.https.serve_forever, daemon=True).start()
        cls.dns = DNSServer(Zone(), address="127.0.0.1", port=53,
                            logger=DNSLogger(logf=lambda text: None))
        cls.dns.start_thread()

    @classmethod
    def tearDownClass(cls):
        cls.https.shutdown()
        cls.dns.stop()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def configure(self, address, trust=True):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        if trust:
            env["VELLOMIR_TEST_CA_FILE"] = certs().ca
        done = subprocess.run([PROGRAM, "--configure", address], env=env, capture_output=True,
                              text=True, timeout=60)
        lines = [line.split(None, 1) for line in done.stdout.splitlines() if ":" in line]
        return done.returncode, {line[0].rstrip(":"): line[1] for line in lines if len(line) == 2}

    def test_each_source_fills_the_entry(self):
        rows = [
            ("alice@fastmail.com", "built-in provider table (Fastmail)",
             {"Server": "smtp.fastmail.com", "Port": "465", "Security": "SSL/TLS"}),
            ("alice@outlook.com", "built-in provider table (Outlook.com)",
             {"Server": "smtp-mail.outlook.com", "Method": "XOAUTH2", "OAuth": "Microsoft"}),
            ("alice@example.test",
             "autoconfig document https://autoconfig.example.test/mail/config-v1.1.xml",
             {"Server": "smtp.example.test", "Port": "587", "Security": "STARTTLS",
              "User": "alice", "Method": "AUTO"}),
            ("bob@hosted.test",
             "provider database of mail programs https://autoconfig.thunderbird.net/v1.1/"
             "provider.test",
             {"Server": "smtp.provider.test", "Port": "465", "User": "bob@hosted.test",
              "Domain": "hosted.test"}),
            ("carol@msft.test", "(Microsoft 365, by the MX record",
             {"Server": "smtp.office365.com", "Method": "XOAUTH2"}),
            ("dave@srv.test", "SRV record _submissions._tcp.srv.test",
             {"Server": "mail.elsewhere.test", "Port": "465", "Security": "SSL/TLS"}),
        ]
        for address, source, expected in rows:
            with self.subTest(address):
                status, found = self.configure(address)
                self.assertEqual(status, 0, found)
                self.assertIn(source, found.get("Source", ""))
                self.assertEqual({k: found.get(k) for k in expected}, expected)
        self.assertIn("outside the mail domain", self.configure("dave@srv.test")[1]["Confirm"])

    def test_an_untrusted_certificate_a_hostile_document_or_no_answer_finds_nothing(self):
        self.assertEqual(self.configure("alice@example.test", trust=False)[0], 1)
        self.assertEqual(self.configure("eve@hostile.test")[0], 1)
        self.assertEqual(self.configure("x@nothing.test")[0], 1)
        self.assertEqual(self.configure("no-address")[0], 2)


if __name__ == "__main__":
    unittest.main()
