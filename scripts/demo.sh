#!/usr/bin/env bash
# The agent's main job on this machine, end to end: the exchange simulator on a
# pseudo-terminal with ser2net in front of it (the agent reaches the exchange over the
# network, Telnet with RFC 2217 port control), a local SMTP server (aiosmtpd) whose mail lands in a Maildir, Maildir
# mailboxes for two of the exchange's lines and a folder on a local IMAP server (Dovecot)
# for a third, the mail agent library configured for them, and the agent (headless) with
# short timers; TCP clients ask through it. Ends by itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh
echo "Building (build/) ..."
scripts/build.sh build -DORVEX_WERROR=ON >/dev/null
bin=$root/build/bin
python=/usr/bin/python3   # Debian's, which has aiosmtpd

work=$(mktemp -d)
pids=()
dovecot_group=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Dovecot and every process it started (its sessions outlive the master otherwise).
  [ -n "$dovecot_group" ] && kill -KILL -- "-$dovecot_group" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# Polls a command until it succeeds; false after the time-out (seconds).
wait_until() {
  local timeout=$1; shift
  local end=$((SECONDS + timeout))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The agent's event log, one line per entry: each step shows the lines it brought.
shown=0
agent_log() {
  local total
  total=$(wc -l < "$work/agent.log")
  if ((total > shown)); then
    sed -n "$((shown + 1)),${total}p" "$work/agent.log" | sed 's/^/  agent| /'
  fi
  shown=$total
}
agent_logged() { grep -qsF -- "$1" "$work/agent.log"; }  # -s: the log may not exist yet

# The simulator takes commands on its standard input and answers "OK <command>".
sim() {
  local before
  before=$(grep -c '^OK \|^ERR ' "$work/exchange.log" || true)
  echo "$*" >&3
  wait_until 5 sh -c "[ \$(grep -c '^OK \|^ERR ' '$work/exchange.log') -gt $before ]"
}
sim_state() {
  local before
  before=$(grep -c '^STATE ' "$work/exchange.log" || true)
  echo status >&3
  wait_until 5 sh -c "[ \$(grep -c '^STATE ' '$work/exchange.log') -gt $before ]"
  grep '^STATE ' "$work/exchange.log" | tail -1
}
# The mailbox counters the exchange holds for each line (sms, voice, fax per line).
counters() {
  sim_state | "$python" -c '
import sys
f = dict(kv.split("=", 1) for kv in sys.stdin.read().split()[1:])
c, lines = f["counters"], f["lines"].split(",")
if c == "-":
    print("  exchange: no counters written yet")
else:
    for i, line in enumerate(lines):
        sms, voice, fax = (int(c[8*i + 2*k: 8*i + 2*k + 2], 16) for k in range(3))
        print(f"  exchange: line {line}: sms {sms}, voice {voice}, fax {fax}")'
}
# grep -q stops reading at its first match: the counters are taken whole first, so that
# their printer never writes into a closed pipe.
counters_show() { local all; all=$(counters); grep -qF -- "$1" <<< "$all"; }
trap_cleared() { sim_state | grep -q ' traps=- '; }

# Mail that reached the SMTP server, shown as a mail reader shows it.
mails() { find "$work/inbox/new" -type f 2>/dev/null | wc -l; }
mails_at_least() { (($(mails) >= $1)); }
show_mail() {
  local file
  file=$(ls -tr "$work"/inbox/new/ | sed -n "${1}p")
  if [ -z "$file" ]; then
    echo "  mail| (mail $1 has not arrived)"
    return
  fi
  "$python" - "$work/inbox/new/$file" <<'PY'
import email, email.policy, sys
with open(sys.argv[1], 'rb') as f:
    m = email.message_from_binary_file(f, policy=email.policy.default)
for h in ('From', 'To', 'Subject', 'Date', 'X-Agentqx-Type'):
    if m[h] is not None:
        print(f"  mail| {h}: {m[h]}")
print("  mail|")
for line in m.get_content().strip().splitlines():
    print(f"  mail| {line}")
PY
}

step "local SMTP server (aiosmtpd), storing what it receives in the Maildir inbox/"
smtp_port=$(free_port)
mkdir -p "$work/inbox"/{new,cur,tmp}
"$python" -m aiosmtpd -n -l "127.0.0.1:$smtp_port" -c aiosmtpd.handlers.Mailbox "$work/inbox" 2>"$work/smtp.err" &
pids+=($!)
smtp_up() { "$python" -c "import socket; socket.create_connection(('127.0.0.1', $smtp_port), 1)" 2>/dev/null; }
wait_until 10 smtp_up
echo "  listening on 127.0.0.1:$smtp_port"

step "local IMAP server (Dovecot), its own configuration in the work directory, user agent"
imap_port=$(free_port)
mkdir -p "$work/dovecot/run" "$work/dovecot/state" "$work/dovecot/mail"
chmod 755 "$work"
if [ "$(id -u)" = 0 ]; then
  # Dovecot refuses to run mail processes as root.
  mail_uid=65534 mail_gid=65534 login_user=dovenull internal_user=dovecot
  chown 65534:65534 "$work/dovecot/mail"
else
  mail_uid=$(id -u) mail_gid=$(id -g) login_user=$(id -un) internal_user=$(id -un)
fi
echo "agent:{PLAIN}demo:$mail_uid:$mail_gid::$work/dovecot/mail/agent" > "$work/dovecot/passwd"
cat > "$work/dovecot/dovecot.conf" <<CONF
base_dir = $work/dovecot/run
state_dir = $work/dovecot/state
instance_name = orvex-demo
listen = 127.0.0.1
protocols = imap
log_path = $work/dovecot/dovecot.log
ssl = no
disable_plaintext_auth = no
mail_location = maildir:~/Maildir
first_valid_uid = 1
first_valid_gid = 1
default_login_user = $login_user
default_internal_user = $internal_user
passdb {
  driver = passwd-file
  args = scheme=PLAIN $work/dovecot/passwd
}
userdb {
  driver = passwd-file
  args = $work/dovecot/passwd
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    port = 0
  }
}
CONF
setsid /usr/sbin/dovecot -F -c "$work/dovecot/dovecot.conf" 2>"$work/dovecot/stderr" &
dovecot_group=$!
imap_up() { "$python" -c "import imaplib; imaplib.IMAP4('127.0.0.1', $imap_port).login('agent', 'demo')" 2>/dev/null; }
wait_until 15 imap_up || { cat "$work/dovecot/stderr" "$work/dovecot/dovecot.log"; echo "Dovecot did not start"; exit 1; }
echo "  listening on 127.0.0.1:$imap_port"
# A mail client of that server: imap APPEND TYPE, or imap SEEN (marks every message seen).
imap() {
  "$python" - "$imap_port" "$@" <<'PY'
import imaplib, sys
m = imaplib.IMAP4('127.0.0.1', int(sys.argv[1]))
m.login('agent', 'demo')
if sys.argv[2] == 'APPEND':
    text = ('From: hlasova-schranka@orvex.test\r\nSubject: Vzkaz od 602 333 444\r\n'
            'X-Message-Type: %s\r\n\r\n(nahravka 0:12)\r\n' % sys.argv[3])
    print('  imap|', m.append('INBOX', None, None, text.encode())[1][0].decode())
else:
    m.select('INBOX')
    print('  imap|', m.store('1:*', '+FLAGS', '(\\Seen)')[1][0].decode())
m.logout()
PY
}

step "exchange simulator"
mkfifo "$work/exchange.in"
"$bin/orvex-exchange-sim" < "$work/exchange.in" > "$work/exchange.log" &
pids+=($!)
exec 3>"$work/exchange.in"
wait_until 5 grep -q '^PTY ' "$work/exchange.log"
pty=$(sed -n 's/^PTY //p' "$work/exchange.log")
echo "  on $pty, lines 21-24"

step "ser2net in front of the pseudo-terminal, as a serial device server on the network"
s2n_port=$(free_port)
cat > "$work/ser2net.yaml" <<YAML
%YAML 1.1
---
connection: &exchange
  accepter: telnet(rfc2217),tcp,127.0.0.1,$s2n_port
  connector: serialdev,$pty,19200n81,local
  options:
    kickolduser: true
    chardelay: false
YAML
sed 's/^/  ser2net.yaml| /' "$work/ser2net.yaml"
# -u: no UUCP lock files (a pseudo-terminal needs none).
/usr/sbin/ser2net -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
pids+=($!)
# Listening, tried by binding the port (a connection would open the device behind it).
s2n_up() { ! "$python" -c "import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', $s2n_port))" 2>/dev/null; }
wait_until 10 s2n_up || { cat "$work/ser2net.log"; echo "ser2net did not start"; exit 1; }
echo "  RFC 2217 accepter on 127.0.0.1:$s2n_port, its serial side on $pty"

step "Maildir mailboxes of lines 21 and 22, Dovecot's INBOX for line 23, and the mail library's configuration"
for box in recepce sklad; do mkdir -p "$work/mail/$box"/{new,cur,tmp}; done
cat > "$work/agentqx.ini" <<INI
[smtp]
host=127.0.0.1
port=$smtp_port
from=orvex-agent@orvex.test
timeout=5
[spool]
dir=spool
[types]
I=%s
Q=%s@sms.orvex.test
[mailbox1]
name=Recepce
line=21
maildir=mail/recepce
[mailbox2]
name=Sklad
line=22
maildir=mail/sklad
[imap]
user=agent
password=demo
tls=0
poll=1
[mailbox3]
name=Dvůr
line=23
imap=imap://127.0.0.1:$imap_port/INBOX
INI
sed 's/^/  agentqx.ini| /' "$work/agentqx.ini"

step "the agent (headless), its event log as it comes"
port=$(free_port)
status_port=$(free_port)
cat > "$work/Agent.ini" <<INI
[Set]
Port=rfc2217://127.0.0.1:$s2n_port:19200,N,8,1
IPPort=$port
AllowedClients=127.0.0.1, ::1
StatusPort=$status_port
ReadUct=1
SendUct=1
[Log]
Com_PureIn=0
TCP/IP_Out=1
[Timer]
TrapInterval=1000
MSGInterval=1000
ANTimeOut=2
URInterval=300
URIntervalBezDat=600
MaxTick=5
MaxError=3
MaxErrorTick=30
[M602]
CestaKeKonfiguraciMail602=$work/agentqx.ini
CestaKPracovnimuAdresari=$work
[Trapy]
AdresaPrijemce=operator@orvex.test
TypAdresyPrijemce=I
Subject=Ústředna
INI
echo "  console (status page): http://127.0.0.1:$status_port/  (TCP clients on 127.0.0.1:$port)"
(cd "$work" && exec "$bin/orvex-agent" --headless --config "$work/Agent.ini" > "$work/agent.log" 2>"$work/agent.err") &
agent_pid=$!
pids+=($agent_pid)
wait_until 15 agent_logged "Načtena čísla linek" || { agent_log; echo "the agent did not start"; exit 1; }
agent_log

step "client: read record 3 of structure 11 (goes to the exchange)"
"$bin/orvex-client" --port "$port" 00 0B 03 | sed 's/^/  client| /'
agent_log
step "client: the same read again (answered from the agent's cache, <CCH)"
"$bin/orvex-client" --port "$port" 00 0B 03 | sed 's/^/  client| /'
agent_log

step "client: line status (the agent starts polling it for its clients)"
"$bin/orvex-client" --port "$port" 00 16 00 | sed 's/^/  client| /'
sleep 1
"$bin/orvex-client" --port "$port" 00 16 00 | sed 's/^/  client| /'
agent_log

step "exchange: a TRAP for the Internet address operator@orvex.test"
sim 'trap 0 I operator@orvex.test\nPorucha linky 23\nLinka 23 nemá oznamovací tón od 10:42.'
wait_until 20 mails_at_least 1 || { agent_log; echo "no mail arrived"; exit 1; }
agent_log
echo "  the SMTP server received:"
show_mail 1
wait_until 10 trap_cleared || true
echo "  exchange: TRAP records still set: $(sim_state | sed 's/.*traps=\([^ ]*\).*/\1/') (the agent cleared it)"

step "a voice message arrives in the Maildir of line 21"
counters
cat > "$work/mail/recepce/tmp/voice1" <<'MSG'
From: hlasova-schranka@orvex.test
Subject: Vzkaz od 602 111 222
X-Message-Type: voice

(nahrávka 0:24)
MSG
mv "$work/mail/recepce/tmp/voice1" "$work/mail/recepce/new/voice1"
wait_until 15 counters_show "line 21: sms 0, voice 1" || true
agent_log
counters

step "a voice message appended over IMAP to line 23's folder on the Dovecot"
imap APPEND voice
wait_until 15 counters_show "line 23: sms 0, voice 1" || true
agent_log
counters

step "a mail client marks it \\Seen"
imap SEEN
wait_until 15 counters_show "line 23: sms 0, voice 0" || true
agent_log
counters

step "the link is lost: the exchange falls silent"
sim "silent on"
wait_until 20 agent_logged "Ústředna není dostupná" || true
wait_until 20 mails_at_least 2 || true
agent_log
echo "  the SMTP server received:"
show_mail 2

step "the link is restored: the exchange answers again"
sim "silent off"
wait_until 20 agent_logged "Obnova komunikace s ústřednou" || true
wait_until 20 mails_at_least 3 || true
agent_log
echo "  the SMTP server received:"
show_mail 3

step "exchange: two call-accounting lines"
sim "uct 11.12.26 10:01 21 0601234567 00:01:05"
sim "uct 11.12.26 10:02 22 0607654321 00:00:12"
wait_until 15 sh -c "[ -f '$work/DATA.NEW' ] && [ \$(wc -l < '$work/DATA.NEW') -ge 2 ]" || true
agent_log
echo "  accounting file DATA.NEW (lines end in CR LF):"
cat -A "$work/DATA.NEW" | sed 's/^/  DATA.NEW| /'
step "client: the accounting lines through the agent"
"$bin/orvex-client" --port "$port" --uct | sed 's/^/  client| /'
agent_log

step "a client from 127.0.0.3 (not in AllowedClients): closed without an answer"
"$python" - "$port" <<'PY'
import socket, sys
s = socket.socket(); s.bind(("127.0.0.3", 0)); s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(bytes.fromhex("000B03")); s.settimeout(3)
try:
    print("answer:", s.recv(100).hex(" ") or "none, connection closed")
except OSError as e:
    print("answer: none,", e.strerror)
PY
wait_until 5 agent_logged "127.0.0.3" || true
agent_log

step "monitoring: GET /metrics (a part) and GET /status on port $status_port"
"$python" - "$status_port" <<'PY'
import json, sys, urllib.request
base = "http://127.0.0.1:%s" % sys.argv[1]
metrics = urllib.request.urlopen(base + "/metrics", timeout=5).read().decode()
for line in metrics.splitlines():
    if line.startswith(("orvex_link_up", "orvex_clients_", "orvex_client_requests_total", "orvex_accounting_lines")):
        print(line)
status = json.load(urllib.request.urlopen(base + "/status", timeout=5))
print(json.dumps({k: status[k] for k in ("agentVersion", "exchangeVersion", "PortSettings", "linkUp", "clients")}))
PY

step "SIGTERM: the agent closes in order and zeroes the mailbox counters"
kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_log
echo "  last frame the exchange received: $(grep '^RX' "$work/exchange.log" | tail -1)"
counters
printf '\nDone: %d mails received, %d accounting lines.\n' "$(mails)" "$(wc -l < "$work/DATA.NEW")"
