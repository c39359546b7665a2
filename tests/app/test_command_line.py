"""The terminal commands of the vellomir executable (--test, --sign-in) against the end-to-end
tests' TLS upstream and local token endpoint, with the settings in a --config folder, beside a
running instance that they must leave alone."""

import base64
import http.client
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from certs import certs  # noqa: E402
import test_program as program  # noqa: E402  (not its names: its tests would run here too)
from token_endpoint import TokenEndpoint  # noqa: E402
from upstream import Upstream, free_port  # noqa: E402

USER = "user@example.com"  # who signs in at the token endpoint


@unittest.skipUnless(program.PROGRAM and os.access(program.PROGRAM, os.X_OK),
                     "VELLOMIR_PROGRAM not built")
class CommandLineTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vellomir-cli-")
        self.addCleanup(tmp.cleanup)
        self.folder = os.path.join(tmp.name, "settings")
        self.runtime = os.path.join(tmp.name, "runtime")
        os.mkdir(self.folder, 0o700)
        os.mkdir(self.runtime, 0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(VELLOMIR_RUNTIME_DIR=self.runtime, SSL_CERT_FILE=certs().ca)
        self.cwd = tmp.name  # not the settings folder: --config names it

    def start_upstream(self, **options):  # over TLS, the CA trusted through SSL_CERT_FILE
        upstream = Upstream(tls="implicit", cert=certs().good, **options).start()
        self.addCleanup(upstream.stop)
        return upstream

    def write_settings(self, entries, extra=""):
        text = program.settings(free_port(), entries).replace("[Proxy]\n", "[Proxy]\n" + extra)
        with open(os.path.join(self.folder, "Vellomir.ini"), "w", encoding="utf-8") as f:
            f.write(text + "".join(f"Security{n:03d}=2\n" for n in range(len(entries))))

    def oauth_entry(self, endpoint):
        self.addCleanup(endpoint.stop)
        self.write_settings([("mail.test", "127.0.0.1", 5, USER, "", self.start_upstream(
            oauth=endpoint).port)], extra=f"OAuthAuthUrl000={endpoint.url}/authorize\n"
                                          f"OAuthTokenUrl000={endpoint.url}/token\n"
                                          f"OAuthClientId000={endpoint.client_id}\n")
        return endpoint

    def run_program(self, *args):
        return subprocess.run([program.PROGRAM, "--config", self.folder, *args], cwd=self.cwd,
                              env=self.env, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def check_signed_in(self, endpoint, output):
        ini = program.read_ini(os.path.join(self.folder, "Vellomir.ini"))
        self.assertEqual(base64.b64decode(ini[("Proxy", "OAuthRefresh000")]).decode(),
                         endpoint.refresh_token(USER))
        self.assertFalse([token for token in endpoint.issued if token in output], "a token shown")
        # The stored grant logs in for real.
        test = self.run_program("--test", "mail.test")
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
        self.assertIn("C: AUTH XOAUTH2 ***", test.stdout)

    def test_connection_test_beside_a_running_instance(self):
        upstream = self.start_upstream(accounts={b"taro": b"pass word"})
        self.write_settings([("ok.test", "127.0.0.1", 4, "taro", "pass word", upstream.port),
                             ("bad.test", "127.0.0.1", 4, "taro", "wrong", upstream.port)])
        running = program.Instance(self.folder, self.runtime)  # holds the single-instance lock
        self.addCleanup(running.kill)
        rows = [("OK.test", 0, "OK: connected over TLS"), ("bad.test", 1, "FAILED: login: 535 5.7.8 Authentication credentials invalid - The "
                 "user name or password was not accepted."),
                ("none.test", 2, "")]
        for domain, status, last in rows:
            with self.subTest(domain=domain):
                result = self.run_program("--test", domain)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertTrue(result.stdout.rstrip("\n").split("\n")[-1].startswith(last))
                self.assertNotIn("pass word", result.stdout)
                if status != 2:
                    self.assertIn("C: ***", result.stdout, "the CRAM-MD5 answer masked")
        self.assertIsNone(running.proc.poll(), "the running instance was disturbed")

    def test_sign_in_with_the_device_grant(self):
        endpoint = self.oauth_entry(TokenEndpoint(device=True).start())
        result = self.run_program("--sign-in", "mail.test")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"open {endpoint.url}/device in a browser on any device and enter the code "
                      "WDJB-MJHT", result.stdout)
        polls = [f for f in endpoint.forms if f["grant_type"].endswith("device_code")]
        self.assertEqual(len(polls), 2, "polled on after authorization_pending")
        self.check_signed_in(endpoint, result.stdout + result.stderr)

    def test_sign_in_with_the_redirect_pasted(self):
        # No device grant: the authorization page it is.
        endpoint = self.oauth_entry(TokenEndpoint().start())
        process = subprocess.Popen([program.PROGRAM, "--config", self.folder, "--sign-in",
                                    "mail.test"],
                                   cwd=self.cwd, env=self.env, text=True, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(process.kill)
        lines = [process.stdout.readline() for _ in range(3)]
        page = urllib.parse.urlsplit(lines[1].strip())
        self.assertEqual(page.path, "/authorize", lines)
        # The user signs in in a browser elsewhere and copies the address it was sent to.
        connection = http.client.HTTPConnection(page.hostname, page.port, timeout=10)
        connection.request("GET", f"{page.path}?{page.query}")
        redirect = connection.getresponse().getheader("Location")
        connection.close()
        output, _ = process.communicate(f"http://example.org/\n{redirect}\n", timeout=60)
        self.assertEqual(process.returncode, 0, output)
        self.assertIn("That is not the address of this sign-in's redirect", output)
        self.check_signed_in(endpoint, "".join(lines) + output)


if __name__ == "__main__":
    unittest.main()
