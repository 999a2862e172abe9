"""Debian's chromium, headless, driven over its DevTools protocol: open a
page, fill and submit its forms, click its links, read its DOM and take
screenshots, as a user would. Nothing but the standard library: the
protocol's WebSocket is spoken here (text frames, one client)."""

import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request


class BrowserGone(Exception):
    pass


def chromium_for(test):
    """A browser for the unittest case `test`, closed after it; the case is skipped where there is no chromium."""
    try:
        browser = Chromium()
    except FileNotFoundError:
        test.skipTest('no chromium')
    test.addCleanup(browser.close)
    return browser


class Chromium:
    def __init__(self, timeout=60):
        self.binary = shutil.which('chromium')
        if not self.binary:
            raise FileNotFoundError('chromium')
        self.profile = tempfile.mkdtemp(prefix='velmor-chromium-')
        self.proc = subprocess.Popen(
            [self.binary, '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--hide-scrollbars',
             '--window-size=1000,800', '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
             '--user-data-dir=' + self.profile, 'about:blank'],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.timeout = timeout
        self.sock = None
        self.next_id = 0
        self.events = []
        try:
            self._connect(time.monotonic() + timeout)
        except BaseException:
            self.close()
            raise

    def _connect(self, deadline):
        port = None
        # The browser names its port in the profile once it listens.
        port_file = os.path.join(self.profile, 'DevToolsActivePort')
        while port is None:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise BrowserGone('chromium did not start')
            try:
                with open(port_file) as f:
                    port = int(f.readline())
            except (OSError, ValueError):
                time.sleep(0.05)
        page = None
        while page is None:
            if time.monotonic() > deadline:
                raise BrowserGone('chromium has no page')
            try:
                with urllib.request.urlopen('http://127.0.0.1:%d/json/list' % port, timeout=10) as r:
                    page = next((t for t in json.load(r) if t.get('type') == 'page'), None)
            except OSError:
                time.sleep(0.05)
        url = page['webSocketDebuggerUrl']
        m = re.match(r'ws://([^/]+)(/.*)', url)
        host, path = m.group(1), m.group(2)
        self.sock = socket.create_connection((host.rsplit(':', 1)[0], int(host.rsplit(':', 1)[1])), timeout=self.timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(('GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                           'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % (path, host, key)).encode())
        head = b''
        while b'\r\n\r\n' not in head:
            more = self.sock.recv(4096)
            if not more:
                raise BrowserGone('no handshake')
            head += more
        if not head.startswith(b'HTTP/1.1 101'):
            raise BrowserGone(head.decode(errors='replace'))
        self.buf = head.split(b'\r\n\r\n', 1)[1]
        self.call('Page.enable')
        self.call('Runtime.enable')

    def _read(self, n):
        while len(self.buf) < n:
            more = self.sock.recv(1 << 16)
            if not more:
                raise BrowserGone('connection closed')
            self.buf += more
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, payload, opcode=1):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack('>H', n)
        else:
            head += bytes([0x80 | 127]) + struct.pack('>Q', n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _message(self):
        data = b''
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7f
            if n == 126:
                n = struct.unpack('>H', self._read(2))[0]
            elif n == 127:
                n = struct.unpack('>Q', self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0f
            if opcode == 9:
                self._send(payload, 10)
                continue
            if opcode == 8:
                raise BrowserGone('closed by the browser')
            data += payload
            if b0 & 0x80 and opcode in (0, 1, 2):
                return json.loads(data)

    def call(self, method, **params):
        self.next_id += 1
        self._send(json.dumps({'id': self.next_id, 'method': method, 'params': params}).encode())
        while True:
            m = self._message()
            if m.get('id') == self.next_id:
                if 'error' in m:
                    raise RuntimeError('%s: %s' % (method, m['error']))
                return m.get('result', {})
            self.events.append(m)

    def _loaded(self, deadline):
        while time.monotonic() < deadline:
            if any(e.get('method') == 'Page.loadEventFired' for e in self.events):
                self.events = []
                return
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                self.events.append(self._message())
            except socket.timeout:
                break
            finally:
                self.sock.settimeout(self.timeout)
        raise BrowserGone('the page did not load')

    def open(self, url):
        self.events = []
        self.call('Page.navigate', url=url)
        self._loaded(time.monotonic() + self.timeout)

    def evaluate(self, expression):
        r = self.call('Runtime.evaluate', expression=expression, returnByValue=True)
        if 'exceptionDetails' in r:
            raise RuntimeError('%s: %s' % (expression, r['exceptionDetails']))
        return r.get('result', {}).get('value')

    def fill(self, selector, value):
        """Types `value` into the field `selector` names (or checks a box)."""
        self.evaluate('(() => { const e = document.querySelector(%s); if (e.type === "checkbox") e.checked = %s;'
                      ' else e.value = %s; })()' % (json.dumps(selector), json.dumps(bool(value)), json.dumps(value)))

    def attach(self, selector, *paths):
        """Chooses files for the file field `selector` names, as its dialog would."""
        root = self.call('DOM.getDocument', depth=0)['root']['nodeId']
        node = self.call('DOM.querySelector', nodeId=root, selector=selector)['nodeId']
        self.call('DOM.setFileInputFiles', nodeId=node, files=list(paths))

    def login(self, site, user, password, reloc):
        """Logs in through the site's login page, which then leads to `reloc`."""
        self.open(site + '/login.shtml?reloc=' + urllib.parse.quote(reloc, safe='/'))
        self.fill('input[name=user]', user)
        self.fill('input[name=password]', password)
        self.click('form[action="/login"] button')

    def click(self, selector):
        """Clicks a link or a button that loads another page, and waits for it."""
        self.events = []
        self.evaluate('document.querySelector(%s).click()' % json.dumps(selector))
        self._loaded(time.monotonic() + self.timeout)

    def html(self):
        return self.evaluate('document.documentElement.outerHTML')

    def url(self):
        return self.evaluate('location.href')

    def screenshot(self, name):
        """Keeps a screenshot as `name` in $VELMOR_SCREENSHOTS, when set."""
        keep = os.environ.get('VELMOR_SCREENSHOTS')
        if keep:
            data = self.call('Page.captureScreenshot', format='png')['data']
            with open(os.path.join(keep, name), 'wb') as f:
                f.write(base64.b64decode(data))

    def close(self):
        if self.sock:
            self.sock.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
