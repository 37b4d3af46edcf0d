#!/usr/bin/python3
"""The page in a bare WebKitGTK 4.1 view (no shell around it), two builds side by side.

A benchmark, not a test:

    python3 bench/page_webkit.py --before <index.html> --now <index.html> [--runs 3] [--secs 10]

Each measurement starts its own Xvfb (xvfb-run) with a 1240x800 window holding one web view
that loads the page from its file, waits until the page has settled, and then reads for --secs
seconds the CPU time of the view's WebKitWebProcess and of the window's own process from /proc,
and counts the page's animation frames. It does that with accelerated compositing as WebKitGTK
chooses it and with WEBKIT_DISABLE_COMPOSITING_MODE=1; without compositing the web process
shows the page's own drawing apart from the compositor's, and the page is told so
(VD_accelerated false), as the desktop program tells it. The views:

    Live idle        the page as a plain browser opens it: no events, the gauge at 0, the
                     lilac Drasso button with its sparks
    Live idle, on    Drasso on (grey button, the lamps lit), one stats event, no result
    Live traffic     ?demo: a result on the gauge, a stats event a second
    Tempo-Test       ?demo&test, "Tempo testen" clicked: the demo's 16 s test
    Server & Team    ?demo&server: the view with the server in use
    dialog open      ?demo&server&new, "Server einrichten" clicked: the confirmation

Runs alternate between the two pages. HOME and the XDG folders are a temporary directory and
GSETTINGS_BACKEND=keyfile (harness.env.Home, as the tests), so the view touches no real settings.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'tests')
sys.path.insert(0, TESTS)

from harness.env import Home  # noqa: E402

DRASSO_ON = ("VD_ev({ev: 'state', drasso: true, pmode: 'main'});"
             "VD_ev({ev: 'stats', mode: 'bonded', down: 0, up: 0, links: [{name: 'en8', label: 'LAN-Kabel',"
             " on: true, state: 'bonded', down: 0, up: 0, ping: 9}]});")
VIEWS = [
    ('Live idle', '', ''),
    ('Live idle, on', '', DRASSO_ON),
    ('Live traffic', '?demo', ''),
    ('Tempo-Test', '?demo&test', "document.getElementById('testBtn').click()"),
    ('Server & Team', '?demo&server', ''),
    ('dialog open', '?demo&server&new',
     "document.getElementById('hzToken').value = 'x'; document.getElementById('hzGo').click()"),
]
WARM_S = 4

CHILD = r'''
import os, sys, time, json, gi
gi.require_version('Gtk', '3.0'); gi.require_version('WebKit2', '4.1')
from gi.repository import Gtk, WebKit2, GLib
url, warm, secs, js = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
sys.path.insert(0, sys.argv[5])
from harness.desktop import cpu_seconds, web_processes
COUNT = "window.__frames = 0; (function f() { window.__frames++; requestAnimationFrame(f); })();"

def web_seconds(pids):
    return sum(cpu_seconds(p) for p in pids)

win = Gtk.Window()
win.set_default_size(1240, 800)
content = WebKit2.UserContentManager()
if os.environ.get('WEBKIT_DISABLE_COMPOSITING_MODE'):
    # What the desktop program tells a page it draws on the CPU.
    content.add_script(WebKit2.UserScript('window.VD_accelerated = false;',
                                          WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
view = WebKit2.WebView.new_with_user_content_manager(content)
win.add(view)
win.show_all()
state = {}

def js_value(src, then):
    def done(obj, res, _):
        try:
            then(view.evaluate_javascript_finish(res).to_double())
        except Exception:
            then(-1)
    view.evaluate_javascript(src, -1, None, None, None, done, None)

def start():
    state['pids'] = web_processes(os.getpid())
    if js:
        view.evaluate_javascript(js, -1, None, None, None, None, None)
    view.evaluate_javascript(COUNT, -1, None, None, None, None, None)
    state['t0'] = time.monotonic()
    state['w0'] = web_seconds(state['pids'])
    state['u0'] = cpu_seconds(os.getpid())
    GLib.timeout_add(int(secs * 1000), stop)
    return False

def stop():
    dt = time.monotonic() - state['t0']
    web = (web_seconds(state['pids']) - state['w0']) / dt
    ui = (cpu_seconds(os.getpid()) - state['u0']) / dt
    def report(frames):
        print(json.dumps({'web': web, 'ui': ui, 'fps': frames / dt}), flush=True)
        Gtk.main_quit()
    js_value('window.__frames', report)
    return False

def loaded(v, ev):
    if ev == WebKit2.LoadEvent.FINISHED:
        GLib.timeout_add(int(warm * 1000), start)

view.connect('load-changed', loaded)
view.load_uri(url)
Gtk.main()
'''


def measure(page, query, js, compositing, secs, home):
    h = Home(home)
    # The web view caches and keeps state too, which the home's own variables leave out.
    env = h.env(XDG_CACHE_HOME=os.path.join(h.home, '.cache'),
                XDG_STATE_HOME=os.path.join(h.home, '.local', 'state'),
                WEBKIT_DISABLE_COMPOSITING_MODE=None if compositing else '1')
    cmd = ['xvfb-run', '-a', '-s', '-screen 0 1280x1024x24', '/usr/bin/python3', '-c', CHILD,
           'file://' + page + query, str(WARM_S), str(secs), js, TESTS]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=WARM_S + secs + 120)
    for line in out.stdout.splitlines():
        if line.startswith('{'):
            return json.loads(line)
    raise RuntimeError(f'no figures from the view: {out.stderr[-2000:]}')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--before', required=True)
    ap.add_argument('--now', required=True)
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--secs', type=float, default=10)
    a = ap.parse_args()
    pages = {'before': os.path.abspath(a.before), 'now': os.path.abspath(a.now)}
    got = {}
    with tempfile.TemporaryDirectory(prefix='vd-page-webkit-') as home:
        for r in range(a.runs):
            for compositing in (False, True):
                for name, query, js in VIEWS:
                    order = ['now', 'before'] if r % 2 else ['before', 'now']
                    for k in order:
                        fig = measure(pages[k], query, js, compositing, a.secs, home)
                        got.setdefault((compositing, name, k), []).append(fig)
                        print(f'run {r + 1} compositing {"on" if compositing else "off"} {name} {k}: '
                              f'{fig}', file=sys.stderr, flush=True)
    print(f'page_webkit: bare WebKitGTK 4.1 view, 1240x800, Xvfb, {a.secs:g} s each, median of {a.runs} runs')
    print(f'  before: {pages["before"]}')
    print(f'  now:    {pages["now"]}')
    print('  cores of the WebKitWebProcess (web) and of the window\'s process (ui), animation frames a second')
    for compositing in (False, True):
        print(f'compositing {"on (as WebKitGTK chooses)" if compositing else "off (WEBKIT_DISABLE_COMPOSITING_MODE=1)"}:')
        for name, _, _ in VIEWS:
            side = []
            for k in ('before', 'now'):
                figs = got[(compositing, name, k)]
                med = {m: statistics.median(f[m] for f in figs) for m in ('web', 'ui', 'fps')}
                runs = ', '.join(f'{f["web"]:.2f}' for f in figs)
                side.append(f'{k} web {med["web"]:.2f} [{runs}] ui {med["ui"]:.2f} {med["fps"]:.0f} fps')
            print(f'  {name:<14}: ' + ' | '.join(side))


if __name__ == '__main__':
    main()
