"""The real vellomir on a desktop without a tray host: Xvfb, a private session bus and the fake
notification daemon and StatusNotifierWatcher of desktop_fakes.py."""

import json
import os
import select
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

import test_program
from test_program import PROGRAM, settings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from certs import certs  # noqa: E402
from upstream import Upstream, free_port  # noqa: E402

TOOLS = ("Xvfb", "dbus-daemon", "xdotool", "gnome-keyring-daemon", "secret-tool")


@unittest.skipUnless(PROGRAM and all(map(shutil.which, TOOLS)), "needs Xvfb, D-Bus, keyring")
class DesktopTest(unittest.TestCase):
    base = test_program.ProgramTest
    workdir, start, tearDown = base.workdir, base.start, base.tearDown

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vellomir-desktop-")
        self.runtime = os.path.join(self.tmp.name, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.instances = []
        os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env = {"HOME": self.tmp.name, "XDG_DATA_HOME": self.tmp.name + "/data"}
        xvfb = self.spawn(["Xvfb", "-displayfd", "1", "-nolisten", "tcp"])
        self.display = ":" + xvfb.stdout.readline().decode().strip()
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.fakes = self.spawn(["/usr/bin/python3", "desktop_fakes.py"], stdin=subprocess.PIPE)
        self.assertEqual(self.said("ready"), True)

    def spawn(self, command, **options):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, DISPLAY=getattr(self, "display", ""),
                                            **self.env), **options)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process

    def said(self, key, command=None):
        if command:
            self.fakes.stdin.write(command.encode() + b"\n")
            self.fakes.stdin.flush()
        deadline = time.monotonic() + 20
        while True:
            ready = select.select([self.fakes.stdout], [], [], deadline - time.monotonic())[0]
            self.assertTrue(ready, f"the fakes saw no {key} in time")
            line = json.loads(self.fakes.stdout.readline() or '{"eof": 1}')
            self.assertNotIn("eof", line)
            if key in line:
                return line if key in ("notify", "item") else line[key]

    def start_desktop(self, text):
        instance = self.start(self.workdir("w", text), display=self.display, extra_env=self.env)
        instance.wait_trace("MainTaskStart", timeout=30)
        return instance

    def test_failure_is_notified_as_plain_capped_text_and_its_action_opens_the_log(self):
        crafted = "535 5.7.8 <b>bold</b> &amp <img src=file:/etc/hostname>" + "z" * 400
        upstream = Upstream({b"taro": b"right"}, tls="implicit", cert=certs().good,
                            login_refusal=crafted).start()
        self.addCleanup(upstream.stop)
        port = free_port()
        text = settings(port, [("a.test", "127.0.0.1", 2, "taro", "wrong", upstream.port)])
        text += f"Security000=2\nCAFile000={certs().ca}\n"
        instance = self.start_desktop(text)
        instance.wait_trace("Show")  # no tray host: the window is the way in
        with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
            client.helo("client.test")
            self.assertEqual(client.mail("x@a.test")[0], 550)
        shown = self.said("notify")
        self.assertEqual((shown["app"], shown["actions"], shown["image"]),
                         ("Vellomir", ["log", "ログを表示"], True))
        self.assertNotIn("<", shown["body"])
        self.assertIn("&lt;b&gt;bold&lt;/b&gt; &amp;amp &lt;img", shown["body"])
        plain = shown["body"].replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
        self.assertEqual(len(plain), 300)
        self.said("done", f"action {shown['notify']}")
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^ログ$"],
                       env=dict(os.environ, DISPLAY=self.display), timeout=20, check=True)

    def test_status_notifier_host_that_comes_later_gets_the_icon_and_a_click_toggles(self):
        text = settings(free_port(), [("a.test", "127.0.0.1", 0, "u", "p", 1)])
        instance = self.start_desktop(text)
        instance.wait_trace("Show")
        self.said("item", "watcher")
        self.said("done", "activate")  # shown: the click hides it
        self.said("done", "activate")  # and shows it again
        instance.wait_trace("Show")
        self.assertEqual(instance.trace().count("Show"), 2)

    def test_secret_missing_at_start_gives_421_then_the_keyring_is_asked_again(self):
        keyring = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                              "--components=secrets"], stdin=subprocess.PIPE)
        keyring.stdin.write(b"keyring-password")  # makes the login keyring, unlocked
        keyring.stdin.close()
        upstream = Upstream({b"taro": b"pw"}).start()
        self.addCleanup(upstream.stop)
        port = free_port()
        text = settings(port, [("a.test", "127.0.0.1", 2, "taro", "", upstream.port)])
        instance = self.start_desktop(text.replace("[Proxy]", "Keyring=1\n[Proxy]"))
        instance.wait_trace("Keyring read: Passwd taro@127.0.0.1:%d a.test: missing"
                            % upstream.port)
        key = f"Passwd taro@127.0.0.1:{upstream.port} a.test"
        subprocess.run(["secret-tool", "store", "--label=v", "server", "vellomir", "user", key,
                        "type", "base64"], input=b"cHc=", env=dict(os.environ, **self.env),
                       check=True, timeout=20)
        with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
            client.helo("client.test")
            self.assertEqual(client.mail("x@a.test")[0], 421)
        instance.wait_trace("Keyring read again: entry 0")
        with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
            client.helo("client.test")
            client.sendmail("x@a.test", ["y@b.test"], b"Subject: s\r\n\r\nbody\r\n")
        self.assertEqual(upstream.record.wait_deliveries(1)[0].login.user, b"taro")


if __name__ == "__main__":
    unittest.main()
