"""The Debian package: built with CPack from this build, checked by desktop-file-validate,
appstreamcli and lintian, installed with dpkg on this machine, its /usr/bin/vellomir run
headless with the menu entry's settings folder in a fresh XDG_CONFIG_HOME and relaying a mail;
then purged, so the machine is left as it was. Root only, and never over an installed vellomir."""

import glob
import os
import pathlib
import shutil
import signal
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import test_program as program  # noqa: E402  (not its names: its tests would run here too)
from upstream import Upstream, free_port  # noqa: E402

CPACK_CONFIG = os.environ.get("VELLOMIR_CPACK_CONFIG", "")
TOOLS = ("dpkg", "cpack", "lintian", "desktop-file-validate", "appstreamcli")
INSTALLED = subprocess.run(["dpkg", "-s", "vellomir"], capture_output=True).returncode == 0


def run(*args, **options):
    return subprocess.run(args, capture_output=True, text=True, timeout=240, **options)


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(CPACK_CONFIG)
                     and all(shutil.which(tool) for tool in TOOLS),
                     "needs root, the CPack configuration and the packaging tools")
@unittest.skipIf(INSTALLED or os.path.exists("/usr/bin/vellomir"), "a vellomir is installed")
class PackageTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vellomir-package-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def dpkg(self, *args):
        """dpkg, waiting a while for the lock that an apt run elsewhere may hold."""
        for _ in range(60):
            result = run("dpkg", *args)
            if "lock" not in result.stderr:
                return result
            time.sleep(2)
        return result

    def test_package_validates_installs_and_serves_headless(self):
        built = run("cpack", "--config", CPACK_CONFIG, "-G", "DEB", "-B", self.tmp)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        package = glob.glob(os.path.join(self.tmp, "vellomir_*.deb"))[0]
        lint = run("lintian", "--fail-on", "error", package)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

        self.addCleanup(self.dpkg, "--purge", "vellomir")
        installed = self.dpkg("-i", package)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        files = set(run("dpkg", "-L", "vellomir").stdout.split())
        self.assertLessEqual({"/usr/lib/systemd/user/vellomir.service",
                              "/usr/share/man/man1/vellomir.1.gz",
                              "/usr/share/icons/hicolor/48x48/apps/vellomir.png",
                              "/usr/share/icons/hicolor/scalable/apps/vellomir.svg"}, files)
        desktop = "/usr/share/applications/vellomir.desktop"
        self.assertEqual(run("desktop-file-validate", desktop).stdout, "")
        metainfo = run("appstreamcli", "validate", "--no-net",
                       "/usr/share/metainfo/vellomir.metainfo.xml")
        self.assertNotIn("E:", metainfo.stdout, metainfo.stdout)

        # The menu entry's start (Exec=vellomir --user-config): settings in
        # $XDG_CONFIG_HOME/vellomir, made private.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(XDG_CONFIG_HOME=os.path.join(self.tmp, "config"), VELLOMIR_RUNTIME_DIR=self.tmp)
        folder = os.path.join(self.tmp, "config", "vellomir")
        self.assertEqual(run("/usr/bin/vellomir", "--user-config", "--test", "x.test",
                             env=env).returncode, 2)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        upstream = Upstream(accounts={b"taro": b"pw"}).start()
        self.addCleanup(upstream.stop)
        port = free_port()
        with open(os.path.join(folder, "Vellomir.ini"), "w", encoding="utf-8") as f:
            f.write(program.settings(port, [("example.test", "127.0.0.1", 1, "taro", "pw",
                                             upstream.port)]))
        proxy = subprocess.Popen(["/usr/bin/vellomir", "--headless", "--user-config"],
                                 cwd=self.tmp, env=env, stderr=subprocess.PIPE)
        self.addCleanup(proxy.kill)
        log = os.path.join(folder, "debugw.log")
        for _ in range(100):
            if os.path.exists(log) and "MainTaskStart" in pathlib.Path(log).read_text("utf-8"):
                break
            time.sleep(0.1)
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as client:
            client.sendmail("a@example.test", ["b@elsewhere.test"], b"Subject: pkg\r\n\r\nx\r\n")
        self.assertEqual(upstream.record.wait_deliveries(1)[0].login.user, b"taro")
        proxy.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.wait(10), 0, proxy.stderr.read())
        proxy.stderr.close()


if __name__ == "__main__":
    unittest.main()
