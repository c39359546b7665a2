"""Other devices through the proxy: allowed addresses, client logins, TLS towards clients.

Real clients (swaks, curl, smtplib, mutt, openssl s_client) log in with client accounts
whose hashes openssl made; "another machine" is a network namespace of the test's own,
joined to this one by a veth pair (loopback is always allowed, so it cannot stand in).
"""

import base64
import os
import smtplib
import ssl
import subprocess
import threading
import time
import unittest

from certs import certs
from harness import HOST, IO_TIMEOUT, Entry, ProxyTestCase
from test_oauth import ENV
from upstream import free_port

MESSAGE = b"Subject: device\r\n\r\nscan attached\r\n"
ACCOUNTS = {"scanner": "Scan-pw 1", "script": "Script-pw 2"}
OFFICE, CLOUD = "office.example.com", "cloud.example.net"  # CRAM-MD5; XOAUTH2 over STARTTLS
# A /24 of this process's own, so that test runs at the same time never share one.
NS_NET = f"10.{100 + (os.getpid() >> 8) % 150}.{os.getpid() % 256}"
NS_HOST, NS_DEVICE, NS_STRANGER = f"{NS_NET}.1", f"{NS_NET}.2", f"{NS_NET}.3"


def crypt_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                          capture_output=True, check=True).stdout.strip()


def run(argv, ok=True, **kwargs):
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    result = subprocess.run(argv, capture_output=True, timeout=IO_TIMEOUT + 10, **kwargs)
    output = (result.stdout + result.stderr).decode("utf-8", "replace")
    if ok and result.returncode != 0:
        raise AssertionError(f"{argv[0]} failed:\n{output[-3000:]}")
    return output


def swaks(server, port, *extra, prefix=()):
    return [*prefix, "swaks", "--server", server, "--port", str(port), "--from",
            "device@anywhere.org", "--to", "rcpt@dest.org", "--data", "Subject: device\n\nscan",
            "--timeout", str(int(IO_TIMEOUT)), *extra]


class GatewayTestCase(ProxyTestCase):
    def start_gateway(self, listen=HOST, **options):
        """An office entry (CRAM-MD5) and a cloud entry (XOAUTH2, STARTTLS); the scanner
        account always sends through the cloud entry, the script's sender chooses."""
        self.office = self.start_upstream({b"office-user": b"office-pw"})
        endpoint = self.start_endpoint()
        self.cloud = self.start_upstream(oauth=endpoint, tls="starttls", cert=certs().good)
        entries = [Entry(OFFICE, self.office.port, "CRAM-MD5", b"office-user", b"office-pw"),
                   Entry(CLOUD, self.cloud.port, "XOAUTH2", b"user@" + CLOUD.encode(),
                         security=1, extra=endpoint.settings(f"user@{CLOUD}"))]
        clients = [("scanner", crypt_hash(ACCOUNTS["scanner"]), CLOUD),
                   ("script", crypt_hash(ACCOUNTS["script"]), "")]
        self.tls_port = free_port()
        settings = {"ClientAuth": 1, "ClientTls": 2, "ClientTlsPort": self.tls_port,
                    "AllowFrom": "", **options}
        proxy = self.start_proxy(entries, env=ENV, options=settings, clients=clients,
                                 listen=listen)
        self.cert = os.path.join(self.workdir, "ClientCert.pem")
        return proxy

    def delivered(self, upstream, count, mechanism, senders):
        deliveries = upstream.record.wait_deliveries(count)
        self.assertEqual([(d.login.mechanism, d.mail_from) for d in deliveries],
                         [(mechanism, sender) for sender in senders])


class LoopbackClientsTest(GatewayTestCase):
    def test_real_clients_log_in_over_tls(self):
        proxy = self.start_gateway()
        self.assertEqual(os.stat(os.path.join(self.workdir, "ClientKey.pem")).st_mode & 0o777,
                         0o600)
        run(swaks(HOST, proxy.port, "--tls", "--auth", "LOGIN", "--auth-user", "scanner",
                  "--auth-password", ACCOUNTS["scanner"], "--ehlo", f"scan.{OFFICE}"))
        context = ssl.create_default_context(cafile=self.cert)
        with smtplib.SMTP(HOST, proxy.port, timeout=IO_TIMEOUT) as client:
            client.starttls(context=context)
            client.login("scanner", ACCOUNTS["scanner"])
            client.sendmail(f"pc@{OFFICE}", ["rcpt@dest.org"], MESSAGE)
        with smtplib.SMTP_SSL(HOST, self.tls_port, context=context, timeout=IO_TIMEOUT) as client:
            client.login("script", ACCOUNTS["script"])
            client.sendmail(f"tls-port@{OFFICE}", ["rcpt@dest.org"], MESSAGE)
        run(["curl", "--silent", "--show-error", "--ssl-reqd", "--cacert", self.cert,
             "--max-time", str(int(IO_TIMEOUT)), "--user", f"script:{ACCOUNTS['script']}",
             f"smtp://{HOST}:{proxy.port}/curl-host", "--mail-from", f"curl@{OFFICE}",
             "--mail-rcpt", "rcpt@dest.org", "--upload-file", "-"], input=MESSAGE)
        # mutt at its defaults takes STARTTLS when offered; it trusts the certificate as a user
        # does who accepted it for good. No login: on loopback it is not required.
        home = os.path.join(self.workdir, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".muttrc"), "w", encoding="utf-8") as f:
            f.write(f"set smtp_url=smtp://{HOST}:{proxy.port}/\nset from=mutt@{OFFICE}\n"
                    f"set certificate_file={self.cert}\n")
        subprocess.run(["mutt", "-s", "from mutt", "rcpt@dest.org"], input=b"body\n",
                       env={**os.environ, "HOME": home}, capture_output=True,
                       timeout=IO_TIMEOUT + 10, check=True)
        self.delivered(self.cloud, 2, "XOAUTH2", ["device@anywhere.org", f"pc@{OFFICE}"])
        self.delivered(self.office, 3, "CRAM-MD5",
                       [f"tls-port@{OFFICE}", f"curl@{OFFICE}", f"mutt@{OFFICE}"])
        trace = proxy.trace()
        self.assertEqual(trace.count(b"Client TLS(127.0.0.1): TLSv1."), 5, "mutt used STARTTLS")
        for password in ACCOUNTS.values():
            self.assertNotIn(base64.b64encode(password.encode()), trace)
            self.assertNotIn(password.encode(), trace)

    def test_login_dialogue_delay_and_lock_out(self):
        proxy = self.start_gateway(ClientAuth=2)  # loopback must log in too
        client = self.connect(proxy)
        client.read_reply()
        self.assertIn(b"250-AUTH PLAIN LOGIN", b"\n".join(client.command(b"EHLO pc", 250)))
        client.command(b"MAIL FROM:<pc@office.example.com>", 530)
        client.command(b"HELO pc", 250)  # AUTH after HELO, with the exact LOGIN prompts
        self.assertEqual(client.command(b"AUTH LOGIN", 334), [b"334 VXNlcm5hbWU6"])
        self.assertEqual(client.command(base64.b64encode(b"script"), 334), [b"334 UGFzc3dvcmQ6"])
        started = time.monotonic()
        client.command(base64.b64encode(b"wrong"), 535)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        for _ in range(2):
            client.command(b"AUTH PLAIN " + base64.b64encode(b"\0script\0wrong"), 535)
        self.assertEqual(client.sock.recv(100), b"", "closed after the third failure")
        # A command sent in clear text behind STARTTLS is never taken as one sent over TLS.
        client = self.connect(proxy)
        client.read_reply()
        client.command(b"EHLO pc", 250)
        client.send(b"STARTTLS\r\nAUTH PLAIN " + base64.b64encode(b"\0a\0b") + b"\r\n")
        self.assertEqual(client.read_reply()[0], 220)
        with self.assertRaises((ssl.SSLError, OSError)):
            ssl.create_default_context(cafile=self.cert).wrap_socket(
                client.sock, server_hostname="localhost").sendall(b"NOOP\r\n")

        def three_failures():
            with smtplib.SMTP(HOST, proxy.port, timeout=IO_TIMEOUT) as other:
                other.ehlo("pc")
                for _ in range(3):
                    try:
                        other.login("script", "guess")
                    except (smtplib.SMTPException, OSError):
                        pass
        threads = [threading.Thread(target=three_failures) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(2 * IO_TIMEOUT)
        # 21 failures: the address is refused now, even with the right password.
        client = self.connect(proxy)
        client.read_reply()
        client.command(b"HELO pc", 250)
        client.command(b"AUTH PLAIN " + base64.b64encode(
            b"\0script\0" + ACCOUNTS["script"].encode()), 454)
        self.assertEqual(self.office.record.deliveries + self.cloud.record.deliveries, [])

    def test_old_tls_only_with_legacy(self):
        probe = ["openssl", "s_client", "-starttls", "smtp", "-tls1", "-cipher",
                 "DEFAULT:@SECLEVEL=0", "-brief"]
        for legacy in (0, 1):
            with self.subTest(legacy=legacy):
                proxy = self.start_gateway(ClientTlsLegacy=legacy)
                output = run(probe + ["-connect", f"{HOST}:{proxy.port}"], ok=False, input=b"")
                self.assertEqual("Protocol version: TLSv1\n" in output, legacy == 1, output)
                proxy.stop()


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class OtherMachineTest(GatewayTestCase):
    def setUp(self):
        super().setUp()
        self.ns = f"vmir{os.getpid()}"
        host_end, device_end = f"vh{os.getpid()}", f"vd{os.getpid()}"
        for command in (f"netns add {self.ns}",
                        f"link add {host_end} type veth peer name {device_end}",
                        f"link set {device_end} netns {self.ns}",
                        f"addr add {NS_HOST}/24 dev {host_end}", f"link set {host_end} up",
                        f"-n {self.ns} addr add {NS_DEVICE}/24 dev {device_end}",
                        f"-n {self.ns} addr add {NS_STRANGER}/24 dev {device_end}",
                        f"-n {self.ns} link set {device_end} up", f"-n {self.ns} link set lo up"):
            subprocess.run(["ip", *command.split()], check=True, capture_output=True)
            if command.startswith("netns add"):
                self.addCleanup(subprocess.run, ["ip", "netns", "delete", self.ns])
            if command.startswith("link add"):
                self.addCleanup(subprocess.run, ["ip", "link", "delete", host_end],
                                capture_output=True)

    def device(self, port, *extra, source=NS_DEVICE):
        return run(swaks(NS_HOST, port, "--local-interface", source, *extra,
                         prefix=("ip", "netns", "exec", self.ns)), ok=False)

    def test_device_on_another_address(self):
        proxy = self.start_gateway(listen=NS_HOST, AllowFrom=f"{NS_DEVICE}, fd00::/8")
        login = ("--tls", "--auth", "PLAIN", "--auth-user", "scanner")
        self.assertIn("235 2.7.0", self.device(proxy.port, *login, "--auth-password",
                                                    ACCOUNTS["scanner"]))
        self.delivered(self.cloud, 1, "XOAUTH2", ["device@anywhere.org"])
        self.assertIn("* 535 5.7.8", self.device(proxy.port, *login, "--auth-password", "x"))
        self.assertIn("* 530 5.7.0", self.device(proxy.port, "--tls"))
        self.assertIn("* 538 5.7.11", self.device(proxy.port, "--auth", "LOGIN",
                                                    "--auth-user", "scanner", "--auth-password",
                                                    ACCOUNTS["scanner"]))
        self.assertIn("554 5.7.1 Not allowed", self.device(proxy.port, source=NS_STRANGER))
        self.assertIn(f"Not allowed({NS_STRANGER})".encode(), proxy.trace())
        self.assertEqual(len(self.cloud.record.deliveries + self.office.record.deliveries), 1)
        proxy.stop()
        # Settings from before AllowFrom: everyone is served as before, with a warning.
        proxy = self.start_gateway(listen=NS_HOST, AllowFrom=None)
        self.assertIn("* 530 5.7.0", self.device(proxy.port, "--tls", source=NS_STRANGER))
        self.assertIn("AllowFrom is not set", proxy.stderr_text())
