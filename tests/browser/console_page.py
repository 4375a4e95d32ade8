#!/usr/bin/env python3
"""The console page of a running agent in headless Chromium, driven through Selenium.

usage: console_page.py STATUS_PORT CLIENT_PORT [--screenshot PNG] [--login USER:PASSWORD]

The agent and the exchange simulator are the caller's. With --login the status server speaks
HTTPS (a certificate of the test's own) and wants that login: the page is opened without it
first, then with it, and only the checks of a live page are made. To play a fault on the line the
script writes "SIM <command>" on standard output and reads "OK" or "ERR" from standard input.
Each check prints "PASS <what>" or "FAIL <what>: <why>"; the exit status is 0 only when all
passed.
"""
import json
import re
import socket
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

status_port = int(sys.argv[1])
client_port = int(sys.argv[2])
screenshot = sys.argv[sys.argv.index('--screenshot') + 1] if '--screenshot' in sys.argv else None
login = sys.argv[sys.argv.index('--login') + 1] if '--login' in sys.argv else None
origin = ('https://' if login else 'http://') + '127.0.0.1:%d' % status_port
failures = []


def check(what, ok, why=''):
    if ok:
        print('PASS', what, flush=True)
    else:
        print('FAIL %s: %s' % (what, why), flush=True)
        failures.append(what)
    return ok


def sim(command):
    print('SIM', command, flush=True)
    return sys.stdin.readline().strip() == 'OK'


def wait_until(condition, timeout):
    """The condition's first true value, polled every 20 ms, or None after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(0.02)


def text(browser, element_id):
    return browser.find_element(By.ID, element_id).text


options = webdriver.ChromeOptions()
options.binary_location = '/usr/bin/chromium'
profile = tempfile.TemporaryDirectory(prefix='console-chromium-')
# The network is closed here: no background traffic of the browser's own.
for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-extensions',
             '--disable-default-apps', '--window-size=1280,800', '--user-data-dir=' + profile.name):
    options.add_argument(flag)
if login:
    options.add_argument('--ignore-certificate-errors')  # the test's own certificate
browser = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
browser.set_page_load_timeout(30)

try:
    if login:
        browser.get(origin + '/')
        check('without the login the page is not shown', not browser.find_elements(By.ID, 'link-state'),
              browser.page_source[:300])
        # The login as a user gives it: the browser keeps it for every request to the origin.
        browser.get(origin.replace('://', '://' + login + '@') + '/')
    else:
        browser.get(origin + '/')
    # A mark that a reload would wipe out: everything below happens on this one page.
    browser.execute_script("""
        window.consoleMark = 'same page';
        window.seenAt = {};
        new MutationObserver(() => {
            for (const e of document.querySelectorAll('#log-list .entry')) {
                const key = e.textContent;
                if (!(key in window.seenAt)) window.seenAt[key] = Date.now();
            }
        }).observe(document.getElementById('log-list'), {childList: true});
    """)

    # The link and the versions.
    up = wait_until(lambda: text(browser, 'link-state') == 'Ústředna odpovídá', 10)
    check('the page shows the exchange answering', up, text(browser, 'link-state'))
    check('the page shows the exchange version', text(browser, 'exchange-version') == '2.05',
          text(browser, 'exchange-version'))
    check('the page shows the agent version', text(browser, 'agent-version') == '1.75', text(browser, 'agent-version'))
    check('the page shows the port', re.match(r'^/dev/pts/\d+:19200,N,8,1$', text(browser, 'port-settings')) is not None,
          text(browser, 'port-settings'))
    check('the log shows the start', wait_until(
        lambda: '---- Start Orvex Agent ----' in text(browser, 'log-list'), 5), text(browser, 'log-list')[:300])

    # A client's request, from the moment it is sent to its entry on the page.
    client = socket.create_connection(('127.0.0.1', client_port), timeout=5)
    sent_ms = time.time() * 1000
    client.sendall(bytes.fromhex('000B03'))
    answer = client.recv(1000)
    check('the client is answered', answer.startswith(bytes.fromhex('000B03')), answer.hex())
    pattern = re.compile(r'^\d\d:\d\d:\d\d\.\d  <IP:127\.0\.0\.1:\d+ Čtení Skupiny\[3\]$')

    def request_entry():
        seen = browser.execute_script('return window.seenAt;')
        return next(((k, v) for k, v in seen.items() if pattern.match(k)), None)

    entry = wait_until(request_entry, 5)
    if check('the request appears in the page\'s log', entry, text(browser, 'log-list')[-400:]):
        delay = entry[1] - sent_ms
        print('INFO request to its entry on the page: %.0f ms' % delay, flush=True)
        check('the request appears within one second', delay < 1000, '%.0f ms' % delay)
        tag = re.search(r'<IP:(\S+) ', entry[0]).group(1)
        rows = [r.text for r in browser.find_elements(By.CSS_SELECTOR, '#client-list tr')]
        check('the client is listed with its tag and its request',
              wait_until(lambda: any(r.startswith(tag + ' ') and r.endswith(' 1')
                                     for r in [x.text for x in browser.find_elements(By.CSS_SELECTOR, '#client-list tr')]), 3),
              repr(rows))

    if login:
        time.sleep(2)  # a few more polls, each through the login
        check('the page keeps its connection behind the login', text(browser, 'connection') == 'Spojeno s agentem',
              text(browser, 'connection'))
        print('DONE %d failed' % len(failures), flush=True)
        sys.exit(1 if failures else 0)  # the browser is closed below on the way out

    # Texts from the exchange stay text: an accounting line full of markup.
    hostile = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>&amp;'
    check('the simulator queues the accounting line', sim('uct ' + hostile))
    shown = wait_until(lambda: any(hostile in e.text for e in browser.find_elements(By.CSS_SELECTOR, '#log-list .entry .text')), 10)
    check('markup in a log text shows as the text itself', shown, text(browser, 'log-list')[-300:])
    check('markup in a log text never runs', browser.execute_script('return window.pwned === undefined;'))
    check('markup in a log text makes no element',
          not browser.find_elements(By.CSS_SELECTOR, '#log-list img, #log-list script'))

    # The log follows while the reader is at the bottom, and stays where the reader left it
    # otherwise, also while old entries go at the bound of 500.
    def ask(record):
        client.sendall(bytes([0x00, 0x0C, record]))
        return client.recv(1000)

    def newest_shown():
        return browser.execute_script(
            "const e = document.querySelector('#log-list .entry:last-child'); return e ? Number(e.dataset.n) : 0;")

    def state(after):
        return json.loads(urllib.request.urlopen(origin + '/console/state?after=%d' % after, timeout=10).read())

    def caught_up():
        newest = state(10**9)['log']['newest']
        return wait_until(lambda: newest_shown() >= newest, 5)

    for record in range(20):
        ask(record)
    check('the page catches up with the log', caught_up())
    at_bottom = """const l = document.getElementById('log-list');
                   return l.scrollHeight > l.clientHeight && l.scrollTop + l.clientHeight >= l.scrollHeight - 4;"""
    check('the log is scrolled to its newest entry', browser.execute_script(at_bottom))
    top_entry = """const l = document.getElementById('log-list');
                   const top = l.getBoundingClientRect().top;
                   for (const e of l.children) if (e.getBoundingClientRect().bottom > top + 1) return Number(e.dataset.n);
                   return 0;"""
    for _ in range(260):  # cached reads: two entries each, past the bound of 500
        ask(0)
    check('the page catches up past the bound', caught_up())
    shown = browser.execute_script("return [...document.querySelectorAll('#log-list .entry')].map(e => Number(e.dataset.n));")
    check('the page holds 500 entries in a row, as the agent does',
          len(shown) == 500 and shown == list(range(shown[-1] - 499, shown[-1] + 1)),
          '%d entries, %s .. %s' % (len(shown), shown[:1], shown[-1:]))
    # Scrolled up to the middle: new entries and the old ones trimmed meanwhile do not move
    # the entries in view.
    browser.execute_script("const l = document.getElementById('log-list'); l.scrollTop = l.scrollHeight / 2;")
    held = browser.execute_script(top_entry)
    for _ in range(50):
        ask(0)
    check('the page catches up again', caught_up())
    check('scrolled up, the view keeps its entries', browser.execute_script(top_entry) == held,
          '%s then %s' % (held, browser.execute_script(top_entry)))
    check('the log still holds 500 entries',
          browser.execute_script("return document.querySelectorAll('#log-list .entry').length;") == 500)
    browser.execute_script("const l = document.getElementById('log-list'); l.scrollTop = l.scrollHeight;")
    ask(0)
    check('back at the bottom, the log follows again', caught_up() and browser.execute_script(at_bottom))

    # The link's loss and restore, without a reload.
    check('the simulator falls silent', sim('silent on'))
    lost = wait_until(lambda: text(browser, 'link-state') == 'Ústředna není dostupná', 30)
    check('the page shows the exchange unavailable', lost, text(browser, 'link-state'))
    check('the log shows the loss', wait_until(lambda: 'Ústředna není dostupná' in text(browser, 'log-list'), 3))
    check('the simulator answers again', sim('silent off'))
    back = wait_until(lambda: text(browser, 'link-state') == 'Ústředna odpovídá', 30)
    check('the page shows the exchange answering again', back, text(browser, 'link-state'))
    check('the log shows the restore', wait_until(lambda: 'Obnova komunikace s ústřednou' in text(browser, 'log-list'), 3))
    # In a 1280x800 window the newest entry is in view: inside the log's box, and the box
    # inside the window, without scrolling the page.
    newest = browser.execute_script(
        "const list = document.getElementById('log-list'), last = list.lastElementChild;"
        "if (!last) return null;"
        "const r = last.getBoundingClientRect(), box = list.getBoundingClientRect();"
        "return {bottom: r.bottom, top: r.top, boxTop: box.top, boxBottom: box.bottom,"
        "        window: window.innerHeight, width: window.innerWidth, scrolled: window.scrollY};")
    check('the newest log entry is in view at 1280x800',
          newest is not None and newest['scrolled'] == 0 and newest['top'] >= newest['boxTop'] - 1
          and newest['bottom'] <= newest['boxBottom'] + 1 and newest['boxBottom'] <= newest['window'],
          json.dumps(newest))
    check('the page was never reloaded', browser.execute_script('return window.consoleMark;') == 'same page')
    check('the page keeps its connection', text(browser, 'connection') == 'Spojeno s agentem', text(browser, 'connection'))

    # Nothing of another host: what the page loaded, and what its sources name.
    loaded = browser.execute_script("return performance.getEntriesByType('resource').map(e => e.name);")
    loaded.append(browser.current_url)
    foreign = [u for u in loaded if not u.startswith(origin + '/')]
    check('every resource the page loaded came from the agent', not foreign and len(loaded) >= 4, repr(loaded))
    sources = {path: urllib.request.urlopen(origin + path, timeout=10).read().decode('utf-8')
               for path in ('/', '/console.js', '/console.css')}
    sources['the page as shown'] = browser.page_source
    addresses = re.compile(r'https?://|(?:src|href|action)\s*=\s*["\']?//|url\(\s*["\']?//|'
                           r'\b(?:\d{1,3}\.){3}\d{1,3}\b')
    named = {k: addresses.findall(v) for k, v in sources.items()}
    # The page as shown holds the log, whose entries name the local client and port.
    named['the page as shown'] = [a for a in named['the page as shown'] if not a.startswith('127.0.0.1')]
    check('the page names no other host', not any(named.values()), json.dumps(named))
    browser.execute_script("window.scrollTo(0, 0);")

    if screenshot:
        browser.set_window_size(1280, 1180)
        time.sleep(1.2)  # a poll or two at the new size
        browser.save_screenshot(screenshot)
finally:
    browser.quit()
    profile.cleanup()

print('DONE %d failed' % len(failures), flush=True)
sys.exit(1 if failures else 0)
