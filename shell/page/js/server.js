// Server & Team view: renting the server with a Hetzner token, joining a team's server with
// a Drasso-Code, the server in use with its update, its share code and its removal. The page
// only collects input, confirms and shows progress; the core does the work.

let opts = [];
let pick = '';
let updating = false;
// The share code on show and the host of the server it belongs to: a code outlives neither a
// removal nor a new server, because it carries that server's key.
let lastCode = '';
let codeHost = null;

function hetznerOf(srv) {
  return srv && srv.hetzner && typeof srv.hetzner === 'object' ? srv.hetzner : null;
}

function placeOf(o) {
  return text(o.city || o.location);
}

function optKey(o) {
  return text(o.type) + '@' + text(o.location);
}

function setBar(id, pct) {
  $(id).style.width = Math.min(100, Math.max(0, num(pct))) + '%';
}

// A button that waits for the core's answer reads what it waits for and takes no clicks.
function setBtn(id, label, waiting) {
  $(id).disabled = waiting;
  $(id).textContent = label;
}

function clearCode() {
  lastCode = '';
  codeHost = null;
  $('codeBox').textContent = '';
  $('codeBox').hidden = true;
  $('codeCopy').hidden = true;
}

function kvRow(box, key, value, mono) {
  const dt = document.createElement('dt');
  dt.textContent = key;
  const dd = document.createElement('dd');
  dd.textContent = value;
  if (mono) dd.className = 'mono';
  box.append(dt, dd);
}

function renderServer() {
  const srv = S.server;
  if (lastCode && (!srv || text(srv.host) !== codeHost)) clearCode();
  $('srvNone').hidden = !!srv;
  $('srvHave').hidden = !srv;
  if (!srv) return;
  const h = hetznerOf(srv);
  const kv = $('srvKv');
  kv.textContent = '';
  if (h) {
    kvRow(kv, 'Anbieter', 'Hetzner · ' + placeOf(h));
    kvRow(kv, 'Server', text(h.type).toUpperCase());
    kvRow(kv, 'Kosten', 'ca. ' + euro(h.eur_month) + ' pro Monat');
  } else {
    kvRow(kv, 'Zugang', 'Drasso-Code vom Team');
  }
  kvRow(kv, 'Adresse', text(srv.host), true);
  $('srvUpd').hidden = !(h && srv.outdated === true && !updating);
  $('srvDel').textContent = h ? 'Server löschen' : 'Verbindung entfernen';
  $('delText').textContent = h
    ? 'Löscht den Server bei Hetzner. Danach entstehen keine Kosten mehr.'
    : 'Trennt diesen PC vom Server deines Teams.';
}

function askQuote() {
  const token = $('hzToken').value.trim();
  $('hzErr').textContent = '';
  if (!token) {
    $('hzErr').textContent = 'Bitte das Hetzner-Token einfügen.';
    return;
  }
  setBtn('hzQuote', 'Lädt …', true);
  cmd({ cmd: 'quote', token });
}

// "2 Kerne · 4 GB RAM · 20 TB Traffic inklusive · für hohe Tempos"
function optDetails(o) {
  const cores = num(o.cores);
  const tb = num(o.traffic_tb);
  return (cores === 1 ? '1 Kern' : `${NF0.format(cores)} Kerne`) + ' · ' +
    NF0.format(num(o.memory)) + ' GB RAM · ' +
    (tb > 0 ? `${NF0.format(tb)} TB Traffic inklusive` : 'Traffic inklusive') +
    (cores >= 2 ? ' · für hohe Tempos' : '');
}

const OPT_HTML = '<span class="radio"></span><span class="omain"><span class="oname"></span>' +
  '<span class="odet"></span></span><span class="oprice"><span class="oval"></span>' +
  '<small>pro Monat inkl. IPv4</small></span>';

function optRow(o) {
  const row = document.createElement('button');
  row.type = 'button';
  row.className = 'opt';
  row.setAttribute('role', 'radio');
  row.innerHTML = OPT_HTML;
  row.querySelector('.oname').textContent = text(o.type).toUpperCase() + ' · ' + placeOf(o);
  row.querySelector('.odet').textContent = optDetails(o);
  row.querySelector('.oval').textContent = euro(o.total);
  const key = optKey(o);
  row.addEventListener('click', () => {
    pick = key;
    for (const r of $('optList').children) markOpt(r, r === row);
  });
  markOpt(row, key === pick);
  return row;
}

function markOpt(row, on) {
  row.classList.toggle('on', on);
  row.setAttribute('aria-checked', String(on));
}

function onQuote(e) {
  setBtn('hzQuote', 'Preise abrufen', false);
  if (!e.ok) {
    $('hzErr').textContent = text(e.msg) || 'Hat nicht geklappt.';
    return;
  }
  opts = Array.isArray(e.options) ? e.options.filter((o) => o && typeof o === 'object') : [];
  const pre = opts.find((o) => num(o.cores) >= 2) || opts[0];
  pick = pre ? optKey(pre) : '';
  const list = $('optList');
  list.textContent = '';
  list.append(...opts.map(optRow));
  $('hzOpts').hidden = false;
}

function askCreate() {
  const o = opts.find((x) => optKey(x) === pick);
  if (!o) return;
  confirmDlg('Sind Sie sicher?',
    `Velquin Drasso legt jetzt einen Server bei Hetzner in ${esc(placeOf(o))} an. ` +
    `<b>Ca. ${esc(euro(o.total))} pro Monat</b> (ca. ${esc(euro(o.hourly))} pro Stunde) gehen von Ihrem ` +
    'Hetzner-Konto. Preise live von Hetzner, Abrechnung stundengenau, jederzeit löschbar.',
    'Ja, Server einrichten', () => {
      $('hzOpts').hidden = true;
      $('hzProg').hidden = false;
      setBar('hzBar', 3);
      $('hzStep').textContent = 'Startet …';
      cmd({ cmd: 'create', token: $('hzToken').value.trim(), pick });
    });
}

function askUpdate() {
  const h = hetznerOf(S.server);
  if (!h) return;
  confirmDlg('Sind Sie sicher?',
    `Velquin Drasso legt einen neuen Server bei Hetzner (${esc(placeOf(h))}) an und löscht danach den ` +
    'alten. Für die paar Minuten, in denen beide laufen, fallen nur wenige Cent an – danach wie bisher ' +
    `<b>ca. ${esc(euro(h.eur_month))} pro Monat</b> von Ihrem Hetzner-Konto.`,
    'Ja, aktualisieren', () => {
      updating = true;
      $('srvUpd').hidden = true;
      $('srvUpdProg').hidden = false;
      setBar('srvUpdBar', 3);
      $('srvUpdStep').textContent = 'Startet …';
      cmd({ cmd: 'update-server' });
    });
}

// The last setup event of a run carries error or done; an empty error text still ends it.
function onSetup(e) {
  const failed = e.error !== undefined && e.error !== null;
  const error = text(e.error) || 'Hat nicht geklappt.';
  if (updating) {
    if (failed || e.done) {
      updating = false;
      $('srvUpdProg').hidden = true;
      renderServer();
      toast(failed ? error : 'Fertig! Dein Server ist auf dem neuesten Stand.');
      return;
    }
    setBar('srvUpdBar', e.pct);
    $('srvUpdStep').textContent = text(e.step);
    return;
  }
  if (failed) {
    $('hzProg').hidden = true;
    $('hzOpts').hidden = false;
    $('hzErr').textContent = error;
    return;
  }
  if (e.done) {
    $('hzToken').value = '';
    $('hzProg').hidden = true;
    toast('Fertig! Dein Velquin-Drasso-Server läuft.');
    go('live');
    return;
  }
  setBar('hzBar', e.pct);
  $('hzStep').textContent = text(e.step);
}

function askJoin() {
  const code = $('joinCode').value.trim();
  $('joinErr').textContent = '';
  if (!code.startsWith('VD1-')) {
    $('joinErr').textContent = 'Ein Drasso-Code fängt mit VD1- an.';
    return;
  }
  setBtn('joinGo', 'Prüft …', true);
  cmd({ cmd: 'import', code });
}

function onImport(e) {
  setBtn('joinGo', 'Verbinden', false);
  if (!e.ok) {
    $('joinErr').textContent = text(e.msg) || 'Hat nicht geklappt.';
    return;
  }
  $('joinCode').value = '';
  toast('Verbunden! Du nutzt jetzt den Server deines Teams.');
  go('live');
}

function onCode(e) {
  lastCode = text(e.code);
  codeHost = S.server ? text(S.server.host) : null;
  $('codeBox').textContent = lastCode;
  $('codeBox').hidden = false;
  $('codeCopy').hidden = false;
}

function copyCode() {
  copyText(lastCode).then((ok) => toast(ok ? 'Drasso-Code kopiert' : 'Kopieren hat nicht geklappt.'));
}

function askRemove() {
  if (hetznerOf(S.server)) {
    confirmDlg('Server wirklich löschen?',
      'Der Server wird bei Hetzner gelöscht. <b>Drasso-Codes, die du im Team verteilt hast, ' +
      'funktionieren danach nicht mehr.</b>',
      'Löschen', () => cmd({ cmd: 'delete-server' }), true);
  } else {
    confirmDlg('Verbindung entfernen?', 'Dieser PC nutzt den Server deines Teams dann nicht mehr.',
      'Entfernen', () => cmd({ cmd: 'forget-server' }), true);
  }
}

function onDeleted(e) {
  toast(e.ok ? 'Server gelöscht. Es entstehen keine Kosten mehr.'
    : text(e.msg) || 'Löschen hat nicht geklappt.');
}

function wireServer() {
  handle('quote', onQuote);
  handle('setup', onSetup);
  handle('import', onImport);
  handle('code', onCode);
  handle('deleted', onDeleted);
  watchState(() => renderServer());
  $('hzQuote').addEventListener('click', askQuote);
  $('hzGo').addEventListener('click', askCreate);
  $('srvUpdGo').addEventListener('click', askUpdate);
  $('joinGo').addEventListener('click', askJoin);
  $('codeShow').addEventListener('click', () => cmd({ cmd: 'export' }));
  $('codeCopy').addEventListener('click', copyCode);
  $('srvDel').addEventListener('click', askRemove);
  $('optList').setAttribute('role', 'radiogroup');
}
