#!/usr/bin/env python3
"""Open console pages without a browser: each poller asks /console/state as the page does
(after the newest entry it has, the next request half a second after each answer, on one
kept connection) until its standard input closes; then prints one JSON line with what the
pollers got. Four pages share an address (127.0.0.1, 127.0.0.2, ...), as a browser's tabs do:
the status server takes only a few connections from one address.

usage: console_pollers.py PORT PAGES [INTERVAL_SECONDS]
"""
import http.client
import json
import sys
import threading
import time

port = int(sys.argv[1])
pages = int(sys.argv[2])
interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
stop = threading.Event()
lock = threading.Lock()
totals = {'requests': 0, 'errors': 0, 'entries': 0, 'slowest_ms': 0.0}


def page(number):
    source = ('127.0.0.%d' % (1 + number // 4), 0)
    conn = None
    newest = 0
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection('127.0.0.1', port, timeout=10, source_address=source)
            started = time.monotonic()
            conn.request('GET', '/console/state?after=%d' % newest)
            reply = conn.getresponse()
            body = reply.read()
            took = (time.monotonic() - started) * 1000
            state = json.loads(body)
            newest = state['log']['newest']
            with lock:
                totals['requests'] += 1
                totals['entries'] += len(state['log']['entries'])
                totals['slowest_ms'] = max(totals['slowest_ms'], took)
        except Exception:
            with lock:
                totals['errors'] += 1
            if conn is not None:
                conn.close()
            conn = None
        stop.wait(interval)


threads = [threading.Thread(target=page, args=(n,), daemon=True) for n in range(pages)]
for t in threads:
    t.start()
print('started', flush=True)
sys.stdin.read()
stop.set()
for t in threads:
    t.join(15)
print(json.dumps(totals), flush=True)
