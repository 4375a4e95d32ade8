// The operator's console: asks the agent for its state twice a second and shows it.
// The agent's texts (log entries carry what clients and the exchange sent) only ever go
// into the page as text nodes, never as markup.
'use strict';

(() => {
  const PollMs = 500;       // a new entry shows within a second
  const RetryMs = 1000;     // while the agent does not answer
  const TimeoutMs = 5000;
  const MaxEntries = 500;   // as many as the agent keeps

  let newest = 0;           // number of the newest log entry shown
  let instance = null;      // the agent's start; another one means a new run
  let timer = null;
  let busy = false;

  const byId = (id) => document.getElementById(id);

  // A figure: "–" while there is none.
  function setText(id, value) {
    const e = byId(id);
    if (e)
      e.textContent = value === null || value === undefined || value === '' ? '–' : String(value);
  }

  // A remark beside a figure: nothing while there is none.
  function setNote(id, text) {
    byId(id).textContent = text;
  }

  // "3 min 12 s" and the like.
  function duration(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60)
      return s + ' s';
    if (s < 3600)
      return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
    if (s < 86400)
      return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
    return Math.floor(s / 86400) + ' d ' + Math.floor((s % 86400) / 3600) + ' h';
  }

  function milliseconds(seconds) {
    const ms = seconds * 1000;
    return ms >= 1000 ? (ms / 1000).toLocaleString('cs-CZ') + ' s' : ms.toLocaleString('cs-CZ') + ' ms';
  }

  function showConnection(live) {
    const e = byId('connection');
    e.textContent = live ? 'Spojeno s agentem' : 'Agent neodpovídá';
    e.className = 'connection ' + (live ? 'live' : 'lost');
  }

  function showLink(link, agentVersion) {
    setText('agent-version', agentVersion);
    const state = byId('link-state');
    state.textContent = link.text;
    state.className = 'link-state ' + (link.up ? 'up' : link.text.startsWith('Čekání') ? 'waiting' : 'down');
    state.dataset.up = link.up ? '1' : '0';
    setText('link-since', link.since);
    setNote('link-for', link.since ? '(' + duration(link.forSeconds) + ')' : '');
    setText('port-settings', link.port);
    setText('exchange-version', link.exchangeVersion);
    setText('comm-state', link.commState);
    setNote('comm-state-text', link.commStateText);
    setText('queue-depth', link.queueDepth);
  }

  function showLine(line) {
    setText('dropped-crc', line.dropped.crc);
    setText('dropped-framing', line.dropped.framing);
    setText('dropped-length', line.dropped.length);
    setText('unmatched', line.unmatched);
    const rt = line.roundTrip;
    setText('round-trips', rt.count);
    setText('round-trip-mean', rt.count > 0 ? milliseconds(Math.round(rt.sumSeconds / rt.count * 10000) / 10000) : '');
    // The cumulative buckets as counts of their own, and those above the last bound.
    const rows = [];
    let below = 0;
    for (const b of rt.buckets) {
      rows.push({label: '≤ ' + milliseconds(b.le), count: b.count - below});
      below = b.count;
    }
    rows.push({label: '> ' + milliseconds(rt.buckets[rt.buckets.length - 1].le), count: rt.count - below});
    const most = Math.max(1, ...rows.map((r) => r.count));
    const body = document.createElement('tbody');
    for (const r of rows) {
      const tr = body.insertRow();
      const th = document.createElement('th');
      th.textContent = r.label;
      tr.appendChild(th);
      const count = tr.insertCell();
      count.className = 'count';
      count.textContent = String(r.count);
      const bar = tr.insertCell();
      bar.className = 'bar';
      const span = document.createElement('span');
      span.style.width = Math.round(r.count / most * 100) + '%';
      bar.appendChild(span);
    }
    const table = byId('round-trip-buckets');
    table.replaceChild(body, table.tBodies[0]);
  }

  function showMail(mail) {
    setText('mail-active', mail.active ? 'aktivní' : 'neaktivní');
    const spool = mail.spool;
    setText('spool-waiting', spool ? spool.waiting : '');
    setText('spool-failed', spool ? spool.failed : '');
    setText('spool-oldest', spool ? (spool.waiting > 0 ? duration(spool.oldestSeconds) : 'žádná nečeká') : '');
  }

  function showFigures(figures) {
    for (const [name, value] of Object.entries(figures))
      setText('fig-' + name, value);
  }

  function showClients(clients) {
    const body = document.createElement('tbody');
    body.id = 'client-list';
    for (const c of clients) {
      const tr = body.insertRow();
      for (const value of [c.tag, c.since, c.requests])
        tr.insertCell().textContent = String(value);
    }
    byId('client-list').replaceWith(body);
    byId('no-clients').hidden = clients.length > 0;
    setNote('client-count', clients.length > 0 ? '(' + clients.length + ')' : '');
  }

  // New entries at the bottom; the list follows them while the reader is at the bottom.
  function appendEntries(entries) {
    const list = byId('log-list');
    const follow = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    const fragment = document.createDocumentFragment();
    for (const e of entries) {
      const line = document.createElement('div');
      line.className = 'entry' + (e.prefix === '!Err' ? ' err' : e.prefix === '-OK-' ? ' ok' : '');
      line.dataset.n = String(e.n);
      const parts = [['stamp', e.stamp], [null, '  '], ['prefix', e.prefix], [null, ' '], ['text', e.text]];
      for (const [cls, text] of parts) {
        if (cls === null) {
          line.appendChild(document.createTextNode(text));
        } else {
          const span = document.createElement('span');
          span.className = cls;
          span.textContent = text;
          line.appendChild(span);
        }
      }
      fragment.appendChild(line);
    }
    list.appendChild(fragment);
    const before = list.scrollHeight;
    while (list.childElementCount > MaxEntries)
      list.firstElementChild.remove();
    if (follow)
      list.scrollTop = list.scrollHeight;
    else
      list.scrollTop -= before - list.scrollHeight;  // the entries in view stay in view
    setNote('log-count', '(' + list.childElementCount + ')');
  }

  function clearLog() {
    byId('log-list').replaceChildren();
    newest = 0;
  }

  // True when the answer belongs to the run the page has been showing.
  function show(state) {
    if (instance !== null && state.instance !== instance) {
      instance = state.instance;
      clearLog();
      return false;  // its entries follow another run's numbers: ask again from the start
    }
    instance = state.instance;
    showLink(state.link, state.agentVersion);
    showLine(state.line);
    showMail(state.mail);
    showFigures(state.figures);
    showClients(state.clients);
    setNote('status-text', state.status);
    if (state.log.reset)
      clearLog();
    appendEntries(state.log.entries);
    newest = state.log.newest;
    return true;
  }

  function schedule(ms) {
    clearTimeout(timer);
    timer = setTimeout(poll, ms);
  }

  async function poll() {
    if (busy)
      return;
    busy = true;
    const abort = new AbortController();
    const giveUp = setTimeout(() => abort.abort(), TimeoutMs);
    let next = RetryMs;
    try {
      // From the origin alone: a page opened with the user and password in its address has
      // a base URL with credentials, against which the browser refuses to build a request.
      // The login is in the browser's cache and goes with every request to the origin.
      const reply = await fetch(location.origin + '/console/state?after=' + newest,
                                {cache: 'no-store', credentials: 'same-origin', signal: abort.signal});
      if (!reply.ok)
        throw new Error('HTTP ' + reply.status);
      next = show(await reply.json()) ? PollMs : 0;
      showConnection(true);
    } catch (e) {
      showConnection(false);
    } finally {
      clearTimeout(giveUp);
      busy = false;
    }
    schedule(next);
  }

  // A page that comes back into view asks at once rather than at its throttled pace.
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden)
      schedule(0);
  });

  poll();
})();
