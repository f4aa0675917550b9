// The live part of a bot's log page: follows the bot's log stream, shows whether it is
// connected, and reconnects with backoff. Everything published is stored before it is sent, so
// after a reconnect the stored lines are loaded again and nothing goes missing in the gap.
(function () {
  'use strict';

  const table = document.getElementById('logs');
  const body = table.tBodies[0];
  const status = document.getElementById('status');
  const streamUrl = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
    location.pathname.replace(/\/+$/, '') + '/ws';

  const minDelay = 1000;
  const maxDelay = 30000;
  let delay = minDelay;

  function setStatus(state, text) {
    status.dataset.state = state;
    status.textContent = text;
  }

  function pad(n, width) {
    return String(n).padStart(width || 2, '0');
  }

  // The page's own display form: "2026-12-20 01:02:03 UTC".
  function displayTime(timestamp) {
    const d = new Date(timestamp);
    if (isNaN(d.getTime())) return timestamp;
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + ' ' +
      pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds()) + ' UTC';
  }

  function cell(className, text) {
    const td = document.createElement('td');
    td.className = className;
    td.textContent = text;  // text, never markup
    return td;
  }

  function rowOf(entry) {
    const tr = document.createElement('tr');
    tr.className = 'entry';
    tr.dataset.ts = entry.timestamp;
    tr.append(cell('time', displayTime(entry.timestamp)),
      cell('level level-' + entry.level, entry.level),
      cell('message', entry.message));
    return tr;
  }

  function keyOf(ts, level, message) {
    return ts + '\u0000' + level + '\u0000' + message;
  }

  function rowKey(tr) {
    return keyOf(tr.dataset.ts, tr.cells[1].textContent, tr.cells[2].textContent);
  }

  function nearBottom() {
    return window.innerHeight + window.scrollY >= document.body.scrollHeight - 40;
  }

  function append(entry) {
    const follow = nearBottom();
    const empty = document.getElementById('empty');
    if (empty) empty.remove();
    body.append(rowOf(entry));
    if (follow) window.scrollTo(0, document.body.scrollHeight);
  }

  // Loads the stored lines afresh from the page itself and puts them in place of the shown ones.
  async function reloadStored() {
    const response = await fetch(location.pathname, { credentials: 'same-origin', cache: 'no-store' });
    if (response.redirected || !response.ok) {
      // Signed out, or the bot went away: the full page says which.
      location.reload();
      return null;
    }
    const page = new DOMParser().parseFromString(await response.text(), 'text/html');
    const fresh = page.querySelector('#logs tbody');
    if (!fresh) return null;
    const rows = Array.from(fresh.rows).map((tr) => document.importNode(tr, true));
    body.replaceChildren(...rows);
    if (rows.length > 0) {
      const empty = document.getElementById('empty');
      if (empty) empty.remove();
    }
    return new Set(rows.map(rowKey));
  }

  function connect() {
    setStatus('connecting', 'connecting…');
    const ws = new WebSocket(streamUrl);
    let opened = false;
    // Entries that arrive while the stored lines reload wait here, so they land below them.
    let pending = null;

    let openedAt = 0;

    // Lines published between the page's rendering (or the last stream's end) and this stream's
    // start reached only the store: load the stored lines once the subscription stands.
    ws.onopen = function () {
      opened = true;
      openedAt = Date.now();
      setStatus('connected', 'connected');
      pending = [];
      reloadStored().then(function (stored) {
        const held = pending || [];
        pending = null;
        for (const entry of held) {
          if (!stored || !stored.has(keyOf(entry.timestamp, entry.level, entry.message))) append(entry);
        }
      }, function () {
        const held = pending || [];
        pending = null;
        held.forEach(append);
      });
    };

    ws.onmessage = function (event) {
      let entry;
      try {
        entry = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (!entry || typeof entry.message !== 'string') return;
      if (pending) pending.push(entry);
      else append(entry);
    };

    ws.onclose = function () {
      // A stream that ran for a while earns a quick return; failures in a row back off.
      if (opened && Date.now() - openedAt > 10000) delay = minDelay;
      const wait = delay;
      delay = Math.min(delay * 2, maxDelay);
      setStatus('disconnected', 'disconnected, reconnecting in ' + Math.round(wait / 1000) + ' s');
      // Some jitter, so that many pages do not all come back at the same instant.
      setTimeout(connect, wait + Math.floor(Math.random() * 250));
    };
  }

  connect();
})();
