#!/usr/bin/python3
"""agentqx.dll under Wine: a mail to an SMTP server on this machine, a Maildir's counts.

   agentqx_wine_test.py FOLDER   (FOLDER holds agentqx.dll and agentqx_driver.exe)

The configuration is named with a Windows path (Z:\\...\\agentqx.ini) and its directories
relative to it, as an installation on Windows has them."""
import email
import email.header
import os
import socket
import subprocess
import sys
import tempfile
import time

from aiosmtpd.controller import Controller


class Inbox:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.rcpt_tos, envelope.content))
        return "250 OK"


def decoded(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def main():
    folder = os.path.abspath(sys.argv[1])
    results = []

    def check(name, ok, detail=""):
        results.append(ok)
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail), flush=True)

    inbox = Inbox()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    smtp = Controller(inbox, hostname="127.0.0.1", port=port)
    smtp.start()
    with tempfile.TemporaryDirectory(prefix="agentqx-wine-") as work:
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(work, "maildir", sub))
        with open(os.path.join(work, "maildir", "new", "1700000000.1.host"), "w") as f:
            f.write("From: a@example.com\r\nSubject: text\r\n\r\nhello\r\n")
        with open(os.path.join(work, "maildir", "new", "1700000001.2.host"), "w") as f:
            f.write("From: a@example.com\r\nX-Message-Type: voice\r\nSubject: voice\r\n\r\n...\r\n")
        with open(os.path.join(work, "maildir", "cur", "1700000002.3.host:2,S"), "w") as f:
            f.write("From: a@example.com\r\nSubject: seen\r\n\r\nold\r\n")
        with open(os.path.join(work, "agentqx.ini"), "w") as f:
            f.write(f"[smtp]\nhost=127.0.0.1\nport={smtp.port}\ntls=0\nfrom=agent@example.com\ntimeout=10\n"
                    "[spool]\ndir=spool\nretry=0.2\nretry_max=1\n"
                    "[types]\nI=%s\n"
                    "[mailbox1]\nname=Recepce\nline=21\nmaildir=maildir\n")
        config = "Z:" + os.path.join(work, "agentqx.ini").replace("/", "\\")
        env = dict(os.environ, WINEDEBUG="-all")
        started = time.monotonic()
        run = subprocess.run(["wine", os.path.join(folder, "agentqx_driver.exe"), config, "operator@example.com"],
                             capture_output=True, text=True, env=env, timeout=120)
        out = run.stdout.replace("\r", "")
        print(out, end="")
        check("driver ran", run.returncode == 0, f"exit {run.returncode}: {run.stderr[-500:]}")
        check("initialised from a Windows path", "init 0\n" in out, out)
        check("mail accepted", "send 0\n" in out, out)
        check("read every mailbox", "read 0\n" in out and "confirm 0\n" in out, out)
        check("text messages counted", "mailbox Recepce line 21 type T count 1\n" in out, out)
        check("voice messages counted", "mailbox Recepce line 21 type H count 1\n" in out, out)
        check("spool emptied", "spool waiting 0 failed 0\n" in out, out)
        check("ended", "done 0\n" in out, out)
        check("one mail at the SMTP server", len(inbox.messages) == 1, str(len(inbox.messages)))
        if inbox.messages:
            rcpt, content = inbox.messages[0]
            message = email.message_from_bytes(content)
            check("to the operator", rcpt == ["operator@example.com"], str(rcpt))
            subject = decoded(message.get("Subject", ""))
            check("subject from Windows-1250", subject == "TRAP Poplach č. 5", repr(subject))
        print(f"(Wine run {time.monotonic() - started:.1f} s)")
    smtp.stop()
    passed = sum(results)
    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
