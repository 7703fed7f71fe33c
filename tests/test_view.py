#!/usr/bin/python3
"""pstfilter view: the server's guards, the page in headless Chromium, and the samples.

A built store (an HTML message with a script, remote pictures, a remote style sheet and an
inline cid: picture; an attachment that is an HTML page; an attached message; a plain
message; an appointment; a contact) is served by `pstfilter view` on a free port:
  - the guards, by plain HTTP: without the token (or with a wrong one) every path answers 403
    and nothing else; a Host header other than 127.0.0.1:PORT or localhost:PORT is refused;
    no response has a CORS header; keys, parts and paths outside the store are 404; an
    attachment is a download with nosniff; the message's HTML carries a policy with no
    script; the token never reaches stderr;
  - the page, in Debian's headless Chromium driven by Selenium (chromedriver): the tree and
    list show the API's counts, the HTML message renders (DOM text, the cid: picture loaded,
    a screenshot that is not blank), its script does not run and a local HTTP server the
    test starts counts zero requests for its remote pictures and style sheet, until "Show
    remote content" is pressed (then it counts some: the counter works); the attached
    message opens in place; the appointment and the contact show their fields; j/k move in
    the list and the address names the item (a bookmark shows it again); search finds the
    known messages when the viewer has an index; a 100,000-message folder (built here)
    scrolls to its last row.
  - every sample store (skipped when absent) opens and every listed item, its parts,
    attached messages and properties are served (walked through the API).

usage: test_view.py PSTFILTER PSTSTORE [SAMPLES_DIR] [SCREENSHOT.png]
Exit 77 (skipped) when Chromium, chromedriver or Selenium are absent, after the other parts.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

PSTFILTER, PSTSTORE = sys.argv[1], sys.argv[2]
SAMPLES = sys.argv[3] if len(sys.argv) > 3 else ''
SCREENSHOT = sys.argv[4] if len(sys.argv) > 4 else ''
PASSWORDS = {'ansi-294-messages-password.pst': 'pass12345', 'unicode-noencoding-password.pst': 'quickquick',
             'unicode-cyclic-password.pst': 'quickquick',
             'unicode-18-messages-password-unknown.pst': 'Password1', 'ansi-empty-password.pst': 'test',
             'unicode-empty-password.pst': 'test'}
failures = []
REMOTE = []  # the counting server's origin


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what, flush=True)


def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\0' + bytes(rgb) * width for _ in range(height))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


class Counter(http.server.BaseHTTPRequestHandler):
    """Counts every request: the remote content a message names."""
    paths, referers = [], []

    def do_GET(self):
        Counter.paths.append(self.path)
        Counter.referers.append(self.headers.get('Referer', ''))
        self.send_response(200)
        self.send_header('Content-Type', 'image/png' if self.path.endswith('.png') else 'text/css')
        body = png(4, 4, (0, 0, 255)) if self.path.endswith('.png') else b'p{color:red}'
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def hostile_html(remote):
    return ('<html><head><meta name="referrer" content="unsafe-url"><link rel="stylesheet" href="%s/style.css">'
            '<style>body{background:url(%s/background.png)}</style></head><body>'
            '<p id="text">Quarterly figures inside</p>'
            '<img id="inline" src="cid:chart@view.test" width="64" height="64">'
            '<img id="remote" referrerpolicy="unsafe-url" src="%s/remote.png">'
            '<script>document.title="script ran";fetch("%s/script");</script>'
            '</body></html>') % (remote, remote, remote, remote)


def store_description(remote):
    note = {'class': 'IPM.Note', 'from': 'Alice Archer', 'fromEmail': 'alice@example.com',
            'recipients': [{'name': 'Bob Baker', 'email': 'bob@example.com'}]}
    return {'variant': 'unicode', 'encoding': 'permute', 'folders': [
        {'name': 'Inbox', 'class': 'IPF.Note', 'messages': [
            dict(note, subject='Hostile HTML report', delivered='2024-03-04T10:00:00Z',
                 body='Quarterly figures inside', html=hostile_html(remote),
                 attachments=[{'method': 'value', 'filename': 'chart.png', 'mime': 'image/png',
                               'hex': png(16, 16, (220, 30, 30)).hex(),
                               'props': [{'tag': '0x3712001F', 'value': 'chart@view.test'}]},
                              {'method': 'value', 'filename': 'page.html', 'mime': 'text/html',
                               'text': '<script>alert(1)</script>'}]),
            dict(note, subject='Forwarded travel plans', delivered='2024-03-03T10:00:00Z',
                 body='See below.',
                 attachments=[{'method': 'embedded', 'filename': 'Travel plans', 'message': dict(
                     note, subject='Travel plans', submitted='2024-03-01T08:00:00Z',
                     body='Flight on Monday at nine.')}]),
            dict(note, subject='Plain hello', delivered='2024-03-02T10:00:00Z', body='Hello Bob, plain text.'),
        ]},
        # Store text that would be markup if the page took it as HTML: each would ask the
        # counting server for a picture.
        {'name': '<img src="%s/folder.png">' % remote, 'class': 'IPF.Note', 'messages': [
            dict(note, subject='<img src="%s/subject.png">' % remote, delivered='2024-03-05T10:00:00Z',
                 **{'from': '<img src="%s/sender.png">' % remote}, body='<img src="%s/body.png">' % remote,
                 attachments=[{'method': 'value', 'filename': '"><img src="%s/name.png">.txt' % remote,
                               'mime': 'text/plain', 'text': 'x'}])]},
        {'name': 'Calendar', 'class': 'IPF.Appointment', 'messages': [
            {'class': 'IPM.Appointment', 'subject': 'Design review', 'from': 'Bob Baker',
             'body': 'Agenda: the new layout.',
             'modified': '2024-03-02T07:00:00Z',
             'recipients': [{'name': 'Carol Chen', 'email': 'carol@example.com'}],
             'named': [{'guid': 'appointment', 'lid': '0x820D', 'type': 'time', 'value': '2024-03-11T09:00:00Z'},
                       {'guid': 'appointment', 'lid': '0x820E', 'type': 'time', 'value': '2024-03-11T10:00:00Z'},
                       {'guid': 'appointment', 'lid': '0x8208', 'type': 'string', 'value': 'Room 4'},
                       {'guid': 'appointment', 'lid': '0x8232', 'type': 'string',
                        'value': 'every Monday from 09:00 to 10:00'}]}]},
        {'name': 'Contacts', 'class': 'IPF.Contact', 'messages': [
            {'class': 'IPM.Contact', 'subject': 'Grace Green', 'displayName': 'Grace Green',
             'modified': '2024-02-01T08:00:00Z',
             'named': [{'guid': 'address', 'lid': '0x8083', 'type': 'string', 'value': 'grace@example.com'}]}]},
    ]}


class Viewer:
    """pstfilter view over a store, stopped by its pid."""

    def __init__(self, store, password=None, tmp=None, extra=()):
        args = [PSTFILTER, 'view', store] + list(extra)
        if tmp is not None:
            args += ['--index', os.path.join(tmp, 'index-%s.sqlite' % os.path.basename(store))]
        if password is not None:
            pw = os.path.join(tmp, 'password')
            with open(pw, 'w') as f:
                f.write(password + '\n')
            args += ['--password-file', pw]
        self.started = time.perf_counter()
        self.err = tempfile.TemporaryFile()
        env = dict(os.environ, XDG_CACHE_HOME=tmp or tempfile.gettempdir())
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True, env=env)
        self.url = self.proc.stdout.readline().strip()
        m = re.match(r'http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})$', self.url)
        if not m:
            self.stop()
            raise RuntimeError('no URL: %r %r' % (self.url, self.stderr()))
        self.port, self.token = int(m.group(1)), m.group(2)
        self.base = 'http://127.0.0.1:%d/' % self.port

    def get(self, path, token=True, host=None, headers=None):
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=60)
        if token:
            path += ('&' if '?' in path else '?') + 't=' + self.token
        h = {'Host': host or '127.0.0.1:%d' % self.port}
        h.update(headers or {})
        conn.request('GET', path, headers=h)
        r = conn.getresponse()
        body = r.read()
        conn.close()
        headers = {}
        for k, value in r.getheaders():  # a header given twice shows as one joined by ", "
            headers[k.lower()] = headers[k.lower()] + ', ' + value if k.lower() in headers else value
        return r.status, headers, body

    def json(self, path):
        status, _, body = self.get(path)
        return status, json.loads(body) if body.startswith(b'{') else None

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode('utf-8', 'replace')

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 15)
            self.proc.wait(timeout=30)
        return self.proc.returncode


def find_item(viewer, subject):
    """The key of the listed item with that subject, and its folder."""
    _, tree = viewer.json('/api/tree')
    for i, f in enumerate(tree['folders']):
        if not f['count']:
            continue
        _, page = viewer.json('/api/list?folder=%d&limit=1000' % i)
        for row in page['rows']:
            if row['subject'] == subject:
                return row['key'], i
    raise KeyError(subject)


def guards(v):
    key, _ = find_item(v, 'Hostile HTML report')
    status, item = v.json('/api/item/' + key)
    check(status == 200 and [b['html'] for b in item['bodies']] == [True], 'the hostile message is served with its HTML alone')
    page = next(p for p in item['parts'] if p['name'] == 'page.html')
    paths = ['/', '/view.js', '/api/tree', '/api/list?folder=1', '/api/item/' + key,
             '/api/item/%s/html' % key, '/api/item/%s/part/%d' % (key, page['index']),
             '/api/item/%s/props' % key, '/api/file/%s.msg' % key, '/api/search?q=report']
    wrong = 'a' * 32 if v.token != 'a' * 32 else 'b' * 32
    sep = lambda path: '&' if '?' in path else '?'
    for path in paths:
        for what, request in [('no token', (path, {'token': False})),
                              ('a wrong token', (path + sep(path) + 't=' + wrong, {'token': False})),
                              ('a token cut short', (path + sep(path) + 't=' + v.token[:31], {'token': False})),
                              ('the token in a cookie', (path, {'token': False, 'headers': {'Cookie': 't=' + v.token}})),
                              ('Host evil.example', (path, {'host': 'evil.example:%d' % v.port})),
                              ('Host of another port', (path, {'host': '127.0.0.1:%d' % (v.port + 1)})),
                              ('Host without port', (path, {'host': 'localhost'}))]:
            status, headers, body = v.get(request[0], **request[1])
            check(status == 403 and body == b'forbidden\n', '%s with %s: 403 and nothing else (got %d)' % (path, what, status))
        status, headers, _ = v.get(path, headers={'Origin': 'http://evil.example'})
        check(status in (200, 202, 501), '%s with the token: served (got %d)' % (path, status))
        check(not any(h.startswith('access-control-') for h in headers), '%s: no CORS header' % path)
        check('set-cookie' not in headers, '%s: no cookie (one of 127.0.0.1 would go to its every port)' % path)
        check(headers.get('x-content-type-options') == 'nosniff', '%s: nosniff' % path)
        check(headers.get('content-security-policy', '').count('default-src') == 1 and
              "default-src 'none'" in headers.get('content-security-policy', ''), '%s: one policy, of default-src none' % path)
    status, _, _ = v.get('/api/tree', host='localhost:%d' % v.port)
    check(status == 200, 'Host localhost:PORT is served')
    status, _, body = v.get('/')
    check(body.count(v.token.encode()) == 2 and b'@TOKEN@' not in body, "the page asks for its own files with the token")

    status, headers, body = v.get('/api/item/%s/part/%d' % (key, page['index']))
    check(status == 200 and headers.get('content-disposition', '').startswith('attachment;')
          and headers.get('content-type') == 'application/octet-stream' and body == b'<script>alert(1)</script>',
          'an HTML attachment is a download of its bytes, typed octet-stream: %r' % headers)
    status, headers, body = v.get('/api/item/%s/html' % key)
    csp = headers.get('content-security-policy', '')
    check(status == 200 and "default-src 'none'" in csp and 'script-src' not in csp and 'sandbox' in csp
          and 'img-src http://127.0.0.1:%d/api/item/%s/part/ ;' % (v.port, key) in csp.replace('; ', ' ;'),
          'the HTML goes out with no script and pictures only from its own parts: ' + csp)
    check(b'cid:chart@view.test' not in body and ('/api/item/%s/part/' % key).encode() in body,
          'the cid: picture is rewritten to its part URL')
    # The picture's URL carries its message's key, never the token: what the HTML can read
    # or send of itself opens that message and nothing else.
    check(v.token.encode() not in body, 'the token is not in the HTML')
    picture = re.search(rb'/api/item/[^"]*/part/(\d+)\?inline=1&k=([0-9a-f]{32})', body)
    check(picture is not None, 'the picture URL has a part key')
    if picture:
        k = picture.group(2).decode()
        status, headers, data = v.get('/api/item/%s/part/%s?inline=1&k=%s' % (key, picture.group(1).decode(), k), token=False)
        check(status == 200 and headers.get('content-type') == 'image/png' and data.startswith(b'\x89PNG'),
              'the part key opens the inline picture (%d %r)' % (status, headers.get('content-type')))
        other, _ = find_item(v, 'Forwarded travel plans')
        check(v.get('/api/item/%s/html?k=%s' % (key, k), token=False)[0] == 200, 'the key opens the HTML')
        for path in ['/api/item/%s/part/0' % other, '/api/item/%s/html' % other, '/api/item/%s.0/part/0' % key,
                     '/api/tree', '/api/item/' + key, '/api/item/%s/props' % key, '/api/file/%s.msg' % key]:
            check(v.get(path + '?k=' + k, token=False)[0] == 403, 'the part key does not open %s' % path)

    status, tree = v.json('/api/tree')
    outside = ['/api/item/0x21', '/api/item/0x122', '/api/item/0xFFFFFFFFFFFF', '/api/item/%s.99' % key,
               '/api/item/%s.0' % key, '/api/item/%s/part/99' % key, '/api/item/%s/part/99999999999999999999' % key,
               '/api/file/0x21.msg', '/api/file/%s.0.eml' % key, '/api/item/12', '/api/item/0x',
               '/api/list?folder=%d' % len(tree['folders']), '/api/list?folder=-1',
               '/../../../../etc/passwd', '/view.js/../../../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd',
               '/api/item/%s/../../../../etc/passwd' % key, '/etc/passwd', '/page/view.js', '/index.html']
    for path in outside:
        status, _, body = v.get(path)
        check(status in (400, 404) and b'root:' not in body, '%s: refused (got %d)' % (path, status))
    check(v.token not in v.stderr(), 'the token is not on stderr')


def options(store, tmp):
    """--open starts xdg-open with the URL as its one argument (a stand-in on PATH records it);
    --port N listens there, and a port in use is exit 1 with the reason."""
    bin_dir = os.path.join(tmp, 'bin')
    os.makedirs(bin_dir, exist_ok=True)
    opener, said = os.path.join(bin_dir, 'xdg-open'), os.path.join(tmp, 'opened')
    with open(opener, 'w') as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$#" "$@" > %s\n' % said)
    os.chmod(opener, 0o755)
    held = socket.socket()
    held.bind(('127.0.0.1', 0))
    port = held.getsockname()[1]
    held.close()
    proc = subprocess.Popen([PSTFILTER, 'view', '--open', '--port', str(port), store], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, PATH=bin_dir + ':' + os.environ['PATH']))
    url = proc.stdout.readline().strip()
    check(url.startswith('http://127.0.0.1:%d/?t=' % port), '--port: the URL has the port: %r' % url)
    wait(lambda: os.path.exists(said) and open(said).read().endswith('\n'), 'xdg-open called')
    check(os.path.exists(said) and open(said).read() == '1\n%s\n' % url, '--open: xdg-open gets the URL alone')
    held = socket.socket()
    held.bind(('127.0.0.1', 0))
    held.listen()
    r = subprocess.run([PSTFILTER, 'view', '--port', str(held.getsockname()[1]), store], capture_output=True, text=True, timeout=60)
    held.close()
    check(r.returncode == 1 and 'cannot listen on 127.0.0.1:' in r.stderr and r.stdout == '', 'a port in use: exit 1 (%r)' % r.stderr)
    os.kill(proc.pid, 15)
    check(proc.wait(timeout=30) == 0, 'the viewer stops with 0')


def search(v):
    """The search API over the built store: the index made on the first query (202 while it
    is), then each query's hits, from this store only; a query that cannot be read is 400."""
    status, r = v.json('/api/search?q=quarterly')
    if status == 501:
        print('search: the viewer has no index in this build')
        return False
    end = time.time() + 120
    while status == 202 and time.time() < end:
        time.sleep(0.2)
        status, r = v.json('/api/search?q=quarterly')
    check(status == 200, 'the index is made and answers (%d %r)' % (status, r))
    subjects = {}
    for query, expected in [('quarterly', ['Hostile HTML report']),
                            ('travel', ['Forwarded travel plans']),
                            ('has:attachment', ['Hostile HTML report', 'Forwarded travel plans',
                                                '<img src="%s/subject.png">' % REMOTE[0]]),
                            ('from:alice "plain text"', ['Plain hello']),
                            ('subject:review', ['Design review']),
                            ('nothingmatchesthis', [])]:
        status, r = v.json('/api/search?q=' + urllib.parse.quote(query))
        got = sorted(h['subject'] for h in r['hits']) if status == 200 else status
        check(got == sorted(expected), 'search %r: %r, expected %r' % (query, got, expected))
        for h in r.get('hits', []):
            subjects[h['key']] = h['subject']
    status, r = v.json('/api/search?q=' + urllib.parse.quote('before:notadate'))
    check(status == 400 and r.get('error'), 'a query that cannot be read is 400 with its reason: %r' % r)
    check('indexing: ' in v.stderr(), 'the index progress is on the terminal')
    return True


def browser_available():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return shutil.which('chromium') is not None and shutil.which('chromedriver') is not None


def start_browser(tmp):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which('chromium')
    for a in ['--headless=new', '--disable-gpu', '--window-size=1400,820', '--no-first-run',
              '--user-data-dir=' + os.path.join(tmp, 'chromium')]:
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium refuses its sandbox as root
    return webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=options)


def wait(predicate, what, seconds=60):  # generous: the machine may be loaded
    end = time.time() + seconds
    while time.time() < end:
        try:
            value = predicate()
            if value:
                return value
        except Exception:  # the page is still drawing
            pass
        time.sleep(0.1)
    check(False, 'timed out: ' + what)
    return None


def not_blank(png_bytes):
    """How many distinct colours a screenshot's decoded pixels hold (a blank one: 1)."""
    pos, idat, width = 8, b'', 0
    while pos < len(png_bytes):
        n, kind = struct.unpack('>I4s', png_bytes[pos:pos + 8])
        if kind == b'IHDR':
            width, _, depth, ctype = struct.unpack('>IIBB', png_bytes[pos + 8:pos + 18])
        if kind == b'IDAT':
            idat += png_bytes[pos + 8:pos + 8 + n]
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = 1 + width * (4 if ctype == 6 else 3)
    # Filter bytes make the sample rough, but distinct rows of bytes tell blank from drawn.
    return len({raw[i:i + stride] for i in range(0, len(raw), stride * 7)})


def browse(v, tmp, searchable):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    driver = start_browser(tmp)
    try:
        driver.get(v.url)
        wait(lambda: driver.find_element(By.CSS_SELECTOR, 'body[data-ready="1"]'), 'the page is ready')
        _, tree = v.json('/api/tree')
        shown = {li.get_attribute('data-folder'): li.find_element(By.CSS_SELECTOR, ':scope > .folder .count').text
                 for li in driver.find_elements(By.CSS_SELECTOR, '#tree li')}
        check(shown == {str(i): str(f['count']) for i, f in enumerate(tree['folders'])},
              'the tree shows every folder with its count: %r' % shown)
        key, inbox = find_item(v, 'Hostile HTML report')
        driver.find_element(By.CSS_SELECTOR, '#tree li[data-folder="%d"] > .folder' % inbox).click()
        rows = wait(lambda: driver.find_elements(By.CSS_SELECTOR, '#rows .row'), 'the Inbox rows')
        check([r.find_element(By.CSS_SELECTOR, '.subject').text for r in rows]
              == ['Hostile HTML report', 'Forwarded travel plans', 'Plain hello'],
              'the list shows the Inbox newest first: %r' % [r.text for r in rows])
        driver.find_element(By.CSS_SELECTOR, '#columns button[data-sort="subject"]').click()
        wait(lambda: [r.find_element(By.CSS_SELECTOR, '.subject').text
                      for r in sorted(driver.find_elements(By.CSS_SELECTOR, '#rows .row'),
                                      key=lambda r: int(r.get_attribute('data-index')))]
             == ['Forwarded travel plans', 'Hostile HTML report', 'Plain hello'], 'sorted by subject')
        driver.find_element(By.CSS_SELECTOR, '#rows .row[data-key="%s"]' % key).click()
        frame = wait(lambda: driver.find_element(By.CSS_SELECTOR, '#message iframe.body'), 'the message frame')
        check(frame.get_attribute('sandbox') == '', 'the frame is sandboxed with no allowances')
        check(v.token not in frame.get_attribute('src'), "the frame's address does not hold the token")
        check(wait(lambda: '#' in driver.current_url and 'item=' + key in driver.current_url, 'the address')
              is not None, 'the address names the item')
        driver.switch_to.frame(frame)
        text = wait(lambda: driver.find_element(By.ID, 'text').text, 'the HTML text')
        check(text == 'Quarterly figures inside', 'the HTML body renders its text: %r' % text)
        width = wait(lambda: driver.execute_script(
            'const i = document.getElementById("inline"); return i.complete && i.naturalWidth;'), 'the cid: picture')
        check(width == 16, 'the cid: picture is loaded (%r)' % width)
        check(driver.title != 'script ran', "the message's script did not run")
        driver.switch_to.default_content()
        time.sleep(1.0)
        check(Counter.paths == [], 'no remote request for the message: %r' % Counter.paths)
        picture = driver.get_screenshot_as_png()
        check(not_blank(picture) > 20, 'the screenshot is not blank')
        if SCREENSHOT:
            with open(SCREENSHOT, 'wb') as f:
                f.write(picture)
        driver.find_element(By.CSS_SELECTOR, '#message button.remote').click()
        wait(lambda: len(Counter.paths) > 0, 'remote content once asked for')
        check('/script' not in Counter.paths, 'the script stays off with remote content: %r' % Counter.paths)
        check(not any(v.token in r for r in Counter.referers), 'no remote request carries the token: %r' % Counter.referers)

        # Store text shown as text: the folder, the row, the message, its attachment.
        hostile, folder = find_item(v, '<img src="%s/subject.png">' % REMOTE[0])
        del Counter.paths[:]
        driver.get(v.url + '#folder=%d&item=%s' % (folder, hostile))
        wait(lambda: driver.find_element(By.CSS_SELECTOR, '#message[data-address="%s"] pre.body' % hostile), 'the hostile item')
        wait(lambda: driver.find_element(By.CSS_SELECTOR, '#rows .row[data-key="%s"]' % hostile), 'its row')
        texts = [driver.find_element(By.CSS_SELECTOR, '#tree li[data-folder="%d"] .name' % folder).text,
                 driver.find_element(By.CSS_SELECTOR, '#rows .row .subject').text,
                 driver.find_element(By.CSS_SELECTOR, '#rows .row .sender').text,
                 driver.find_element(By.CSS_SELECTOR, '#message .subject').text,
                 driver.find_element(By.CSS_SELECTOR, '#message pre.body').text,
                 driver.find_element(By.CSS_SELECTOR, '#message .parts a').text]
        check(all('<img src="%s/' % REMOTE[0] in t for t in texts), 'store text is shown as text: %r' % texts)
        check(driver.find_elements(By.CSS_SELECTOR, 'body img') == [], 'no store text became an element')
        time.sleep(0.5)
        check(Counter.paths == [], 'no store text asked for a picture: %r' % Counter.paths)
        part = v.get('/api/item/%s/part/0' % hostile)[1].get('content-disposition', '')
        check(part.startswith('attachment; filename="') and part.count('"') == 2 and ';' not in part.split('"')[1],
              'a hostile file name stays one quoted value: %r' % part)
        driver.get(v.url)
        wait(lambda: driver.find_element(By.CSS_SELECTOR, 'body[data-ready="1"]'), 'the page again')

        # The attached message, opened in place.
        driver.find_element(By.CSS_SELECTOR, '#tree li[data-folder="%d"] > .folder' % inbox).click()
        fwd, _ = find_item(v, 'Forwarded travel plans')
        wait(lambda: driver.find_element(By.CSS_SELECTOR, '#rows .row[data-key="%s"]' % fwd), 'the row').click()
        wait(lambda: driver.find_element(By.CSS_SELECTOR, '#message button.attached'), 'the attached message').click()
        body = wait(lambda: driver.find_element(By.CSS_SELECTOR, '#message[data-address="%s.0"] pre.body' % fwd).text,
                    'the attached message shown')
        check(body.strip() == 'Flight on Monday at nine.', 'the attached message opens in place: %r' % body)

        # Keys: j moves down, k back up; the address follows.
        driver.find_element(By.CSS_SELECTOR, '#rows').click()
        first = driver.find_element(By.CSS_SELECTOR, '#rows .row.selected').get_attribute('data-index')
        driver.find_element(By.TAG_NAME, 'body').send_keys('j')
        moved = wait(lambda: driver.find_element(By.CSS_SELECTOR, '#rows .row.selected').get_attribute('data-index')
                     != first and driver.find_element(By.CSS_SELECTOR, '#rows .row.selected'), 'j')
        if moved:
            check('item=' + moved.get_attribute('data-key') in driver.current_url, 'j: the address names the next item')
        driver.find_element(By.TAG_NAME, 'body').send_keys(Keys.ARROW_UP)
        wait(lambda: driver.find_element(By.CSS_SELECTOR, '#rows .row.selected').get_attribute('data-index') == first, 'ArrowUp')

        # Appointment and contact, reached by their bookmarks.
        for subject, fields in [('Design review', ['Room 4', '2024-03-11', 'every Monday from 09:00 to 10:00', 'Carol Chen']),
                                ('Grace Green', ['Grace Green', 'grace@example.com'])]:
            k, folder = find_item(v, subject)
            driver.get(v.url + '#folder=%d&item=%s' % (folder, k))
            frame = wait(lambda: driver.find_element(By.CSS_SELECTOR, '#message[data-address="%s"] iframe.body' % k), subject)
            files = [a.text for a in driver.find_elements(By.CSS_SELECTOR, '#message .actions a')]
            check(('.ics' if subject == 'Design review' else '.vcf') in files, '%s offers its open form: %r' % (subject, files))
            own = [b.text for b in driver.find_elements(By.CSS_SELECTOR, '#message pre.body')]
            check(own == (['Agenda: the new layout.'] if subject == 'Design review' else []),
                  '%s: its own body beside the card: %r' % (subject, own))
            driver.switch_to.frame(frame)
            text = wait(lambda: driver.find_element(By.TAG_NAME, 'body').text, subject + ' text') or ''
            driver.switch_to.default_content()
            for field in fields:
                check(field in text, '%s shows %r: %r' % (subject, field, text))
        status, ics = v.get('/api/file/%s.ics' % find_item(v, 'Design review')[0])[::2]
        check(status == 200 and b'BEGIN:VEVENT' in ics and b'Room 4' in ics, 'the appointment as .ics')

        # The property view.
        driver.get(v.url + '#folder=%d&item=%s' % (inbox, key))
        wait(lambda: driver.find_element(By.CSS_SELECTOR, '#message[data-address="%s"] button.properties' % key), 'props').click()
        tags = {r.find_element(By.CSS_SELECTOR, '.tag').text: r.find_element(By.CSS_SELECTOR, '.value').text
                for r in wait(lambda: driver.find_elements(By.CSS_SELECTOR, '#message table.props tr:has(.tag)'), 'props rows') or []}
        check(tags.get('0x0037001F') == 'Hostile HTML report' and tags.get('0x001A001F') == 'IPM.Note',
              'the property view lists subject and class by tag')
        status, props = v.json('/api/item/%s/props' % find_item(v, 'Design review')[0])
        named = {p['name']: p['value'] for p in props['properties']}
        check(named.get('PSETID_Appointment 0x8208') == 'Room 4' and
              named.get('PSETID_Appointment 0x820D') == '2024-03-11T09:00:00Z',
              'named properties by their set and id: %r' % sorted(named)[:12])

        # Search, when the viewer has an index.
        if searchable:
            box = driver.find_element(By.ID, 'search')
            box.send_keys('quarterly' + Keys.ENTER)
            hits = wait(lambda: driver.find_elements(By.CSS_SELECTOR, '#rows .hit'), 'search hits', 120) or []
            check([h.get_attribute('data-key') for h in hits] == [key], 'search finds the one message')
            marks = [m.text.lower() for m in driver.find_elements(By.CSS_SELECTOR, '#rows .hit mark')]
            check(marks and all(m == 'quarterly' for m in marks), 'the match is marked: %r' % marks)
    finally:
        driver.quit()


def scroll_big(tmp):
    """A 100,000-message folder: the first rows, then the last, drawn by scrolling."""
    from selenium.webdriver.common.by import By
    big = os.path.join(tmp, 'big.pst')
    subprocess.run([PSTSTORE, 'synth', '--folders', '1', '--messages', '100000', '--body-bytes', '20',
                    '--encoding', 'none', big], check=True, stdout=subprocess.DEVNULL)
    v = Viewer(big)
    driver = start_browser(tmp)
    try:
        driver.get(v.url)
        wait(lambda: driver.find_element(By.CSS_SELECTOR, 'body[data-ready="1"]'), 'the big page')
        _, tree = v.json('/api/tree')
        folder = max(range(len(tree['folders'])), key=lambda i: tree['folders'][i]['count'])
        total = tree['folders'][folder]['count']
        check(total > 90000, 'the big folder holds %d items' % total)
        driver.get(v.url + '#folder=%d' % folder)
        wait(lambda: driver.find_element(By.CSS_SELECTOR, 'body[data-ready="1"]'), 'the big folder')
        drawn = len(driver.find_elements(By.CSS_SELECTOR, '#rows .row'))
        check(0 < drawn < 200, 'only the visible rows are drawn (%d)' % drawn)
        start = time.perf_counter()
        driver.execute_script('const r = document.getElementById("rows"); r.scrollTop = r.scrollHeight;')
        last = wait(lambda: driver.find_element(By.CSS_SELECTOR, '#rows .row[data-index="%d"]' % (total - 1)), 'the last row')
        print('scrolled to row %d in %.2f s' % (total, time.perf_counter() - start))
        check(last is not None and len(driver.find_elements(By.CSS_SELECTOR, '#rows .row')) < 200,
              'the last row is drawn, and few others')
    finally:
        driver.quit()
        v.stop()


def walk_samples(tmp):
    names = sorted(n for n in os.listdir(SAMPLES) if n.endswith(('.pst', '.ost')))
    started = time.perf_counter()
    for name in names:
        path = os.path.join(SAMPLES, name)
        listed = subprocess.run([PSTFILTER, 'list', '--format', 'jsonl', path], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL)
        if name not in PASSWORDS and listed.returncode != 0:
            # Not a store, damaged, or its password unknown: refused as `list` refuses it
            # (its exit code, a message), and no server.
            r = subprocess.run([PSTFILTER, 'view', path], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=60)
            check(r.returncode == listed.returncode and r.stdout == '' and r.stderr.startswith('pstfilter: '),
                  '%s: refused as list refuses it (exit %d, %r)' % (name, r.returncode, r.stderr))
            continue
        # The walk takes the recovered items too: each is served as a live one
        # is, marked with what list --recovered says of it.
        listed = subprocess.run([PSTFILTER, 'list', '--format', 'jsonl', '--recovered', '--skip-password-check', path],
                                capture_output=True, text=True)
        rows = [json.loads(line) for line in listed.stdout.splitlines()]
        expected = len(rows)
        recovered = {'0x%X' % r['key']: r['recovered'] for r in rows if r.get('recovered')}
        try:
            v = Viewer(path, PASSWORDS.get(name), tmp, ['--recovered'])
        except RuntimeError as e:
            check(False, '%s: %s' % (name, e))
            continue
        try:
            _, tree = v.json('/api/tree')
            check(tree['items'] == expected == sum(f['count'] for f in tree['folders']),
                  '%s: %d items in the viewer, %d listed' % (name, tree['items'], expected))
            shown = 0
            for i, f in enumerate(tree['folders']):
                offset = 0
                while offset < f['count']:
                    _, page = v.json('/api/list?folder=%d&offset=%d&limit=1000' % (i, offset))
                    offset += len(page['rows'])
                    for row in page['rows']:
                        todo = [row['key']]
                        while todo:
                            address = todo.pop()
                            status, item = v.json('/api/item/' + address)
                            check(status == 200, '%s: item %s served (%d)' % (name, address, status))
                            if status != 200:
                                continue
                            shown += 1
                            if '.' not in address:
                                check(item.get('recovered', '') == recovered.get(address.upper().replace('0X', '0x'), ''),
                                      '%s: %s marked as list --recovered marks it' % (name, address))
                            for n, body in enumerate(item['bodies']):
                                if body['html']:
                                    check(v.get('/api/item/%s/html?n=%d' % (address, n))[0] == 200,
                                          '%s: %s body %d' % (name, address, n))
                            for p in item['parts']:
                                if p['message']:
                                    todo.append(p['message'])
                                else:
                                    check(v.get('/api/item/%s/part/%d' % (address, p['index']))[0] == 200,
                                          '%s: %s part %d' % (name, address, p['index']))
                        status, props = v.json('/api/item/%s/props' % row['key'])
                        check(status == 200 and props['properties'], '%s: %s properties' % (name, row['key']))
            if recovered:
                check(any(f['name'] == 'Recovered' for f in tree['folders']), '%s: a folder Recovered' % name)
            print('%s: %d items (%d recovered), %d messages shown' % (name, tree['items'], len(recovered), shown),
                  flush=True)
        finally:
            check(v.stop() == 0, '%s: the viewer stops with 0' % name)
            check(v.token not in v.stderr(), '%s: the token is not on stderr' % name)
    print('samples walked in %.1f s' % (time.perf_counter() - started))


def main():
    tmp = tempfile.mkdtemp(prefix='pstview-')
    counter = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Counter)
    threading.Thread(target=counter.serve_forever, daemon=True).start()
    remote = 'http://127.0.0.1:%d' % counter.server_address[1]
    REMOTE.append(remote)
    try:
        with open(os.path.join(tmp, 'view.json'), 'w') as f:
            json.dump(store_description(remote), f)
        store = os.path.join(tmp, 'view.pst')
        subprocess.run([PSTSTORE, 'build', os.path.join(tmp, 'view.json'), store], check=True, stdout=subprocess.DEVNULL)
        v = Viewer(store, tmp=tmp)
        try:
            guards(v)
            options(store, tmp)
            searchable = search(v)
            skipped = not browser_available()
            if skipped:
                print('SKIP: the browser part (chromium, chromedriver and python3-selenium needed)')
            else:
                browse(v, tmp, searchable)
        finally:
            check(v.stop() == 0, 'the viewer stops with 0 on SIGTERM')
        if not skipped:
            scroll_big(tmp)
        if SAMPLES and os.path.isdir(SAMPLES):
            walk_samples(tmp)
        else:
            print('SKIP: no samples')
    finally:
        counter.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print('%d failures' % len(failures))
        return 1
    return 77 if skipped else 0


if __name__ == '__main__':
    sys.exit(main())
