#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/: real frames, answers,
TRAP texts and Agent.ini files as the agent meets them, and mailbox steps. Run once; the
files are kept in the tree. corpus/gateway/ is not made here: its inputs are laid out as the
target reads them (FuzzedDataProvider), so its seeds are a short run of it, merged with -merge=1;
the reproducers of findings are added beside the seeds under their own names."""
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(payload: bytes) -> bytes:
    """A frame as the exchange sends it: marker, LEN, payload, CRC-32, 0xEE doubled."""
    body = len(payload).to_bytes(2, "little") + payload + zlib.crc32(payload).to_bytes(4, "little")
    return b"\xee\x23" + body.replace(b"\xee", b"\xee\xee")


def line_numbers(numbers):
    alphabet = ".1234567890*#FPSABCD"
    out = b"\x00\x0e\x00"
    for n in numbers:
        codes = [alphabet.index(c) for c in n] + [0] * (4 - len(n))
        out += bytes(codes)
    return out


ANSWERS = {  # command bytes of answers (status first), as the exchange gives them
    "compat": b"\x00" + bytes([0, 0, 0, 0, 1, 0] + [0] * 10),
    "info": b"\x00\x02\x05\x00\x00\x00\x00\x00",
    "lines": line_numbers(["21", "22", "23", "24"]),
    "lines-long": line_numbers([str(100 + i) for i in range(60)]),
    "linestatus": b"\x00\x16\x00" + bytes(range(40)),
    "switches": b"\x00" + bytes(range(3, 14)),
    "trap": b"\x00\x00\x02I" + b"operator@example.org\nLinka 21\nZmeskany hovor z 602123456",
    "trap-empty": b"\x00\x00\x01\x00",
    "uct": b"\x00" + b"21 602123456 2026-12-11 10:15:02 00:01:35 3.50",
    "uct-empty": b"\x00",
    "error": b"\x03\x16\x00",
    "with-ee": b"\x00\x0b\x03\xee\xee\x23\xee",
}
REQUESTS = {  # command bytes of requests
    "read-linestatus": b"\x00\x16\x00",
    "read-group": b"\x00\x0b\x03",
    "read-sms": b"\x00\x01\x02",
    "messages": b"\x01\x11\x00\x02\x03\x01\x00\x00\x00\x00\x00",
    "compat": b"\x0d",
    "info": b"\x02",
    "uct": b"\x04",
    "uct-again": b"\x05",
    "switches": b"\x0e",
    "unknown": b"\x10\x00\x00",
    "beyond-table": b"\x00\x30\x05",
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# Frame reader: single frames with their sequence byte, two in a row, noise around, a refused LEN.
for i, (name, a) in enumerate(ANSWERS.items()):
    write("frame", "answer-" + name, frame(bytes([i + 1]) + a))
for i, (name, r) in enumerate(REQUESTS.items()):
    write("frame", "request-" + name, frame(bytes([0x40 + i]) + r))
write("frame", "two-frames", frame(b"\x07" + ANSWERS["info"]) + frame(b"\x08" + ANSWERS["uct"]))
write("frame", "noise-between", b"\x00\xee\x41" + frame(b"\x09\x0d") + b"\xee\x23\x05" + frame(b"\x0a\x02"))
write("frame", "len-2050", b"\xee\x23\x02\x08" + b"\x00" * 40)
write("frame", "len-0", b"\xee\x23\x00\x00\x00\x00\x00\x00")

# DescribePacket: byte 0 = form (1 request, 0 answer), byte 1 = the command answered.
for name, r in REQUESTS.items():
    write("describe", "request-" + name, b"\x01" + r[:1] + r)
answered = {"compat": 13, "info": 2, "lines": 0, "linestatus": 0, "switches": 14, "trap": 0,
            "uct": 4, "uct-empty": 4, "error": 0, "with-ee": 0}
for name, k in answered.items():
    write("describe", "answer-" + name, b"\x00" + bytes([k]) + ANSWERS[name])

# TData parsers: answers as they are.
for name, a in ANSWERS.items():
    write("data", name, a)

# TRAP split: the text from offset 4 of the answer.
write("trap", "three-fields", b"operator@example.org\nLinka 21\nZmeskany hovor")
write("trap", "one-linefeed", b"operator@example.org\nno subject")
write("trap", "no-linefeed", b"x" * 60)
write("trap", "long-message", b"a@b.cz\nsubject\n" + b"m" * 150)
write("trap", "nul-inside", b"a@b\x00.cz\nsub\x00ject\nmess\x00age")

# Agent.ini: the file, then NUL-separated section, key and value to write (Windows-1250).
AGENT_INI = (
    "[Set]\r\nPort=COM2:19200,N,8,1\r\nIPPort=1234\r\nMaxCache=110\r\nReadUct=1\r\nSendUct=0\r\n"
    "UctFile=DATA.NEW\r\n\r\n[Timer]\r\nTimerTick=100\r\nMaxTick=30\r\nTrapInterval=5000\r\n\r\n"
    "[Log]\r\nComIn=1\r\nExtent=0\r\n\r\n[Mail602]\r\nProfil=Ústředna\r\nHeslo=tajné\r\n"
    "[Trapy]\r\nAdresaPrijemce=operátor@example.org\r\nTypAdresyPrijemce=I\r\n"
)
write("ini", "agent-cp1250", AGENT_INI.encode("cp1250") + b"\0Set\0Port\0/dev/pts/7:19200,N,8,1")
write("ini", "agent-utf8", AGENT_INI.encode("utf-8") + b"\0Mail602\0Profil\0" + "Žluťoučký".encode("cp1250"))
write("ini", "agent-bom", b"\xef\xbb\xbf" + AGENT_INI.encode("utf-8") + b"\0Nova\0Klic\0hodnota")
write("ini", "lf-comments", b"; comment\n[set]\nport = COM1:9600,N,8,1 \n# other\nport=second\n\0SET\0PORT\0COM3:9600,E,7,2")
write("ini", "no-final-newline", b"[Set]\nIPPort=1234\0Set\0TCP/IP_In\01")
write("ini", "new-file", b"\0Set\0Port\0COM1:9600,N,8,1")
write("ini", "cp1250-value", "[Set]\r\nUctFile=účty.txt\r\n".encode("cp1250") + b"\0Set\0UctFile\0DATA.NEW")

# Mailbox steps: byte = box | message << 2 | action << 5; action 0-2 arrive (text, voice,
# fax), 3 seen, 4 to cur/ with the next byte's flags, 5-6 deleted, 7 poll.
def step(box, message, action):
    return bytes([box | message << 2 | action << 5])


POLL = step(0, 0, 7)
write("mailbox", "arrive-poll", step(0, 0, 0) + step(0, 1, 1) + step(1, 2, 2) + POLL)
write("mailbox", "arrive-read-delete", step(0, 0, 0) + step(0, 1, 0) + POLL + step(0, 0, 3) + POLL
      + step(0, 1, 5) + POLL)
write("mailbox", "flags", step(1, 3, 1) + POLL + step(1, 3, 4) + b"\x00" + POLL + step(1, 3, 4) + b"\x02" + POLL
      + step(1, 3, 4) + b"\x04" + POLL)
write("mailbox", "unknown-line", step(2, 0, 0) + step(2, 1, 2) + POLL + step(2, 0, 6) + POLL)
