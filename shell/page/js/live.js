// Live view: the big gauge with the last result, the traffic of right now, mode and Drasso
// controls, the chart samples, the link list and the tip under it. Driven by stats events.

// Link state → chip text and chip style ('' plain, b lilac, w amber, e red).
const STATE = {
  main: ['Hauptleitung', 'b'],
  bonded: ['Gebündelt', 'b'],
  spread: ['Aktiv', 'b'],
  stalled: ['Hängt kurz', 'w'],
  connecting: ['Verbindet …', 'w'],
  error: ['Fehler', 'e'],
  off: ['Aus', ''],
  ready: ['Bereit', ''],
};

const ICONS = {
  lan: '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><path d="M9 3.5v4.5M15 3.5v4.5M6.5 8h11v3.5a5.5 5.5 0 0 1-11 0V8zM12 17v3.5"/></svg>',
  wlan: '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><path d="M2.8 9.2a13.5 13.5 0 0 1 18.4 0M5.9 12.6a9 9 0 0 1 12.2 0M9 16a4.6 4.6 0 0 1 6 0"/><circle cx="12" cy="19.2" r=".8"/></svg>',
  phone: '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><rect x="6.5" y="2.5" width="11" height="19" rx="2.6"/><path d="M10.5 18.3h3"/></svg>',
  plus: '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 5.5v13M5.5 12h13"/></svg>',
};

const MODE_TOASTS = {
  main: 'Hauptleitung + Extra: Das LAN läuft direkt mit vollem Tempo, WLAN und Handy legen obendrauf.',
  bond: 'Alles bündeln: Alle Leitungen arbeiten über deinen Server zusammen.',
};

const COUNTED = ['bonded', 'spread', 'stalled', 'main'];
const LIT = ['bonded', 'spread', 'main'];

function iconFor(label) {
  const s = text(label);
  if (s.startsWith('LAN')) return ICONS.lan;
  if (s.startsWith('WLAN')) return ICONS.wlan;
  if (/iPhone|iPad|Handy/.test(s)) return ICONS.phone;
  return ICONS.plus;
}

// The last result's row for a link, or null.
function lastFor(name, last = S.last) {
  if (!last || !Array.isArray(last.links)) return null;
  return last.links.find((r) => r && r.name === name) || null;
}

function isTested(t) {
  return !!t && (num(t.down) > 0 || num(t.up) > 0);
}

// Width of a link's load bar in percent. Rates in Mbit/s; testedDown is the tested download
// (0 when untested), sumDown the live download of all rows.
function loadPct(down, testedDown, sumDown) {
  let load = 0;
  if (testedDown > 0) load = down / testedDown;
  else if (sumDown > 0) load = down / sumDown;
  return Math.min(100, Math.max(down > 0.05 ? 3 : 0, roundHalfUp(load * 100)));
}

// A tested ping wins over the live one; −1 means no connect answered.
function pingText(livePing, t) {
  const p = isTested(t) && num(t.ping) > 0 ? num(t.ping) : num(livePing);
  return p < 0 ? 'keine Antwort' : fmtPing(p) + ' ms';
}

function leitungen(k) {
  return k === 1 ? '1 Leitung' : `${k} Leitungen`;
}

function primaryLink(links) {
  return links.find((l) => l.state === 'main') || null;
}

// The tip under the link list: the first case that holds, as markup from fixed texts with
// every value escaped; null when none holds.
function chooseTip(st) {
  const links = st.links;
  const active = links.filter((l) => l.on).length;
  const prim = primaryLink(links);
  const plabel = prim ? text(prim.label) : '';
  if (st.orderWrong && !st.orderDismiss) {
    const r = links.find((l) => l.name === st.routeIface);
    const via = r ? text(r.label) : st.routeIface;
    return {
      n: 1,
      html: `<b>Der PC schickt einen Teil am Drasso vorbei über ${esc(via)}.</b> Videocalls, Spiele und Browser mit HTTP/3 laufen dann nicht über ${esc(prim ? plabel : 'die Hauptleitung')} – darum wird es langsamer, sobald das Handy dran ist.` +
        `<button class="btn" type="button" id="fixOrder">${esc(prim ? plabel : 'Hauptleitung')} nach oben setzen</button>`,
    };
  }
  const stalled = links.find((l) => l.state === 'stalled');
  if (stalled) {
    return { n: 2, html: `<b>${esc(text(stalled.label))} hängt gerade.</b> Kein Problem – die Daten laufen automatisch über die anderen Leitungen weiter. Beim Handy hilft es, den Bildschirm anzulassen.` };
  }
  if (st.phoneWaiting) {
    return { n: 3, html: '<b>Handy ist angesteckt, aber es gibt noch kein Internet weiter.</b> iPhone: entsperren, Einstellungen › Persönlicher Hotspot › „Zugriff für andere erlauben“ an (unter Linux braucht es dazu usbmuxd und den Treiber ipheth). Android: Einstellungen › Hotspot › „USB-Tethering“ an. Dann das Kabel kurz ab- und wieder anstecken.' };
  }
  if (!st.drasso && active >= 2) {
    return { n: 4, html: '<b>Drasso ist aus</b> – der PC nutzt gerade nur eine Leitung. Einschalten, dann arbeiten alle gleichzeitig.' };
  }
  if (st.drasso && st.mode === 'main' && active >= 2) {
    const via = st.server ? ' (gebündelt über deinen Server)' : '';
    return { n: 5, html: `<b>${esc(prim ? plabel : 'Die Hauptleitung')} ist deine Hauptleitung</b> – alles läuft zuerst direkt darüber, ohne Umweg. Ist sie zu 75 % ausgelastet, übernehmen die anderen Leitungen neue Verbindungen${via}. So wird es nie langsamer, nur schneller.` };
  }
  if (st.drasso && st.mode === 'spread' && !st.server && active >= 2) {
    return { n: 6, html: '<b>Alle Leitungen arbeiten.</b> Webseiten, Dropbox und Downloads mit mehreren Verbindungen laufen über alle gleichzeitig. Ein einzelner großer Download nutzt eine Leitung – mit dem Velquin-Drasso-Server wird auch der gebündelt („Server &amp; Team“).' };
  }
  if (active < 2) {
    return { n: 7, html: '<b>Tipp:</b> Für mehr Tempo eine zweite Leitung anschließen – LAN-Kabel, Handy per USB-Kabel (Persönlicher Hotspot) oder ein zweites WLAN über einen kleinen Reise-Router am LAN-Anschluss.' };
  }
  return null;
}

// Title and subtitle of the Drasso block.
function drassoTexts(st) {
  const n = st.links.filter((l) => COUNTED.includes(l.state)).length;
  if (!st.drasso) {
    return ['Drasso ist aus', st.server
      ? 'Der PC surft ganz normal über eine Leitung.'
      : 'Einschalten – dann nutzt der PC LAN, WLAN und Handy gleichzeitig. Auch ohne Server.'];
  }
  if (st.mode === 'main') {
    const prim = primaryLink(st.links);
    let sub = 'Hauptleitung wird gesucht …';
    if (prim) {
      sub = text(prim.label) + ' läuft direkt mit vollem Tempo. ';
      if (n > 1) {
        sub += st.server ? 'Ist es ausgelastet, legen die anderen gebündelt obendrauf.'
          : 'Ist es ausgelastet, legen die anderen obendrauf.';
      } else {
        sub += 'Schließ eine zweite Leitung an, dann gibt’s Extra-Tempo.';
      }
    }
    return ['Drasso ist an · ' + leitungen(n), sub];
  }
  if (st.mode === 'bonded') {
    return ['Drasso ist an · gebündelt · ' + leitungen(n), n > 1
      ? 'Alle Leitungen arbeiten zusammen – auch einzelne Downloads.'
      : 'Schließ eine zweite Leitung an, dann wird’s schneller.'];
  }
  if (st.mode === 'spread') {
    return ['Drasso ist an · ' + leitungen(n), st.server
      ? 'Server verbindet … bis dahin werden die Verbindungen verteilt.'
      : 'Jede Verbindung nimmt die passende Leitung. Mit Server werden auch einzelne Downloads gebündelt.'];
  }
  return ['Drasso verbindet …', 'Einen Moment.'];
}

function markMode() {
  $('pmode').querySelectorAll('[data-m]').forEach((b) => b.classList.toggle('on', b.dataset.m === S.pmode));
}

function renderTempo() {
  const L = S.last;
  if (!S.testing) {
    G.live.set(L ? L.down : 0);
    setText($('gLab'), 'DEIN TEMPO');
    if (L) {
      const k = Array.isArray(L.links) ? L.links.length : 0;
      const pre = L.bonded ? 'gebündelt · ' : k > 1 ? `${k} Leitungen zusammen · ` : '';
      setText($('gWhen'), pre + 'gemessen ' + ago(L.at));
    } else {
      setText($('gWhen'), 'wird gleich gemessen …');
    }
    setText($('tDown'), L ? fmt(L.down) : '–');
    setText($('tUp'), L ? fmt(L.up) : '–');
    setText($('tPing'), L ? fmtPing(L.ping) : '–');
  }
  setText($('barDown'), L ? fmt(L.down) : '–');
  setText($('barUp'), L ? fmt(L.up) : '–');
  if (NATIVE && L) {
    native('menubar', { down: num(L.down), up: num(L.up), on: S.drasso, bonded: S.mode === 'bonded' });
  }
}

function renderDrasso() {
  const on = S.drasso;
  setText($('bBtnT'), on ? 'Drasso ausschalten' : 'Drasso einschalten');
  $('bBtn').classList.toggle('off', on);
  const lit = on && LIT.includes(S.mode);
  for (const id of ['bLamp', 'barLamp']) {
    $(id).classList.toggle('on', lit);
    $(id).classList.toggle('y', on && !lit);
  }
  const [title, sub] = drassoTexts(S);
  setText($('bTitle'), title);
  setText($('bSub'), sub);
  const n = S.links.filter((l) => COUNTED.includes(l.state)).length;
  setText($('barMode'), on ? `Drasso an · ${n}` : 'Drasso aus');
}

const ROW_HTML = '<div class="lic"></div>' +
  '<div class="lmain"><div class="lhead"><span class="llabel"></span><span class="chip"></span></div>' +
  '<div class="lsub"></div><div class="lbar"><i></i></div></div>' +
  '<div class="lvals"><div><span class="k">↓</span> <span class="num vd"></span> Mbit/s</div>' +
  '<div><span class="k">↑</span> <span class="num vu"></span> Mbit/s</div>' +
  '<div><span class="k">Ping</span> <span class="num vp"></span></div></div>' +
  '<button class="sw" type="button" title="Leitung an/aus"></button>';

function buildRow(l) {
  const row = document.createElement('div');
  row.className = 'lrow';
  row.innerHTML = ROW_HTML;
  row.dataset.name = text(l.name);
  row.querySelector('.lic').innerHTML = iconFor(l.label);
  row.querySelector('.sw').addEventListener('click', () => flipLink(row.dataset.name));
  return row;
}

function flipLink(name) {
  const l = S.links.find((x) => x.name === name);
  if (!l) return;
  l.on = !l.on;
  cmd({ cmd: 'link', name, on: l.on });
  renderLinks();
}

function fillRow(row, l) {
  const t = lastFor(l.name);
  const tested = isTested(t);
  const down = mbit(l.down);
  const chip = STATE[l.state] || ['', ''];
  row.classList.toggle('off', !l.on);
  row.classList.toggle('bonded', l.state === 'bonded');
  row.classList.toggle('busy', down > 0.05);
  setText(row.querySelector('.llabel'), text(l.label));
  const c = row.querySelector('.chip');
  setText(c, chip[0]);
  const cls = chip[1] ? 'chip ' + chip[1] : 'chip';
  if (c.className !== cls) c.className = cls;
  let sub = l.msg ? text(l.msg) + ' · ' : '';
  if (tested) sub += `Test: ↓ ${fmt(t.down)} · ↑ ${fmt(t.up)} Mbit/s`;
  else sub += S.testing ? 'wird gerade gemessen …' : 'noch nicht gemessen – wird gleich gemessen';
  setText(row.querySelector('.lsub'), sub + ' · ' + text(l.name));
  setText(row.querySelector('.vd'), fmt(down));
  setText(row.querySelector('.vu'), fmt(mbit(l.up)));
  setText(row.querySelector('.vp'), pingText(l.ping, t));
  const sumDown = S.links.reduce((a, x) => a + mbit(x.down), 0);
  const testedDown = tested && num(t.down) > 0 ? num(t.down) : 0;
  row.querySelector('.lbar i').style.width = loadPct(down, testedDown, sumDown) + '%';
  row.querySelector('.sw').classList.toggle('on', !!l.on);
}

const NO_LINKS = '<div class="empty">Keine Leitung gefunden. Steck ein LAN-Kabel ein oder verbinde dein Handy per USB.</div>';

function renderLinks() {
  const ls = S.links;
  const box = $('links');
  setText($('lnCount'), ls.length ? `${ls.length} gefunden · live` : '');
  if (!ls.length) {
    if (box.innerHTML !== NO_LINKS) box.innerHTML = NO_LINKS;
    return;
  }
  let rows = Array.from(box.children).filter((r) => r.classList.contains('lrow'));
  const same = rows.length === ls.length && rows.every((r, i) => r.dataset.name === text(ls[i].name));
  if (!same) {
    box.textContent = '';
    rows = ls.map(buildRow);
    box.append(...rows);
  }
  rows.forEach((r, i) => fillRow(r, ls[i]));
  renderTip();
}

// The tip's markup as shown: the same tip is built again only to bring a waiting fix button
// back (enabled, its first text), not with every stats event.
let tipShown = '';

function renderTip() {
  const box = $('lnTip');
  const tip = chooseTip(S);
  if (!tip) {
    box.hidden = true;
    box.textContent = '';
    tipShown = '';
    return;
  }
  const waiting = $('fixOrder');
  if (tip.html === tipShown && !(waiting && waiting.disabled)) return;
  tipShown = tip.html;
  box.innerHTML = tip.html;
  box.hidden = false;
  const fix = $('fixOrder');
  if (fix) {
    fix.addEventListener('click', () => {
      fix.disabled = true;
      fix.textContent = 'Einen Moment …';
      cmd({ cmd: 'fixorder' });
    });
  }
}

function onFixorder(e) {
  toast(e.msg || (e.ok ? 'Erledigt.' : 'Hat nicht geklappt.'));
  if (!e.ok) S.orderDismiss = true;
  renderLinks();
}

function onStats(e) {
  S.links = Array.isArray(e.links) ? e.links.filter((l) => l && typeof l === 'object') : [];
  S.mode = e.mode;
  S.phoneWaiting = !!e.phone_waiting;
  S.orderWrong = !!e.order_wrong;
  S.routeIface = e.route_iface || '';
  const d = mbit(e.down);
  const u = mbit(e.up);
  setText($('nDown'), fmt(d));
  setText($('nUp'), fmt(u));
  renderTempo();
  HIST.d.push(d);
  HIST.u.push(u);
  if (HIST.d.length > 60) {
    HIST.d.shift();
    HIST.u.shift();
  }
  if (view === 'live') drawChart();
  renderLinks();
  renderDrasso();
}

function wireLive() {
  handle('stats', onStats);
  handle('fixorder', onFixorder);
  watchState((e) => {
    markMode();
    if (e.lasttest !== undefined && e.lasttest !== null) renderTempo();
    renderDrasso();
  });
  $('bBtn').addEventListener('click', () => cmd({ cmd: 'drasso', on: !S.drasso }));
  $('pmode').querySelectorAll('[data-m]').forEach((b) => b.addEventListener('click', () => {
    S.pmode = b.dataset.m;
    markMode();
    cmd({ cmd: 'mode', mode: S.pmode });
    toast(MODE_TOASTS[S.pmode]);
  }));
  $('reTest').addEventListener('click', () => {
    if (!S.testing) cmd({ cmd: 'speedtest' });
  });
  $('diagBtn').addEventListener('click', () => {
    if (NATIVE) cmd({ cmd: 'diag' });
    else onDiag({ ifaces: [] });
  });
}
