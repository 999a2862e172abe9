"""The web server end to end: curl, wget, Python's http.client and raw sockets
against one suite serving a web root made for these tests."""

import base64
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import netns
from harness import Suite, VELMOR_BIN, set_keys, wait_for

PASSWORD = 'web-secret-1'

SCRIPT = r'''#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
echo "argv0=$0"
env | sort
echo "--input--"
cat
echo
echo "--fds--"
ls -l /proc/$$/fd | sed -n 's/.* \([0-9]*\) -> \(.*\)/\1 \2/p'
'''


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode:
        os.chmod(path, mode)


def exchange(port, data, timeout=10, until_close=True):
    """Sends raw bytes, returns what came back until the server closed."""
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
        s.sendall(data)
        out = b''
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                got = s.recv(65536)
            except socket.timeout:
                break
            if not got:
                break
            out += got
            if not until_close:
                break
        return out


def status_of(raw):
    m = re.match(rb'HTTP/1\.1 (\d{3})', raw)
    return int(m.group(1)) if m else None


class WebServer(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.suite = s = Suite()
        cls.addClassCleanup(s.cleanup)
        Suite._run([VELMOR_BIN, '--root', s.root, '--adduser', 'ann', '--password', PASSWORD])
        Suite._run([VELMOR_BIN, '--root', s.root, '--adduser', 'bob', '--password', PASSWORD])
        web = cls.web = s.path('wwwpages')
        cls.big = os.urandom(1 << 20)
        cls.binary = bytes(range(256)) * 3
        write(web + '/empty.txt', b'')
        write(web + '/big.bin', cls.big)
        write(web + '/bin.dat', cls.binary)
        write(web + '/page.html', '<p>page</p>')
        write(web + '/pic.gif', 'GIF89a')
        write(web + '/.hidden', 'secret')
        write(web + '/list/a.txt', 'a')
        write(web + '/list/.dot', 'x')
        write(web + '/list/auth', 'dir_index on\n')
        write(web + '/shtml/index.shtml', 'index shtml')
        write(web + '/echo.shtml', 'Q=<velmor-variable var="query q">|<velmor-variable var="user login">')
        write(web + '/nolist/x.txt', 'x')
        write(web + '/ident/auth', 'ident on\nkeep_alive off\n')
        write(web + '/ident/in.txt', 'for users')
        write(web + '/realm/auth', 'auth_realm Staff only\n')
        write(web + '/realm/in.txt', 'staff')
        write(web + '/over/auth', 'timed_access off 99-00-01 00:00:00\n')
        write(web + '/over/in.txt', 'over')
        write(web + '/later/auth', 'timed_access on 69-00-01 00:00:00\n')
        write(web + '/later/in.txt', 'later')
        write(web + '/now/auth', 'timed_access on 2001-00-01 00:00:00 off 69-00-01 00:00:00\n')
        write(web + '/now/in.txt', 'now')
        os.makedirs(web + '/broken/auth')  # an auth file that cannot be read
        write(web + '/broken/in.txt', 'broken')
        write(web + '/caret/auth', 'up_dir on\n')
        write(web + '/caret/a^b.txt', 'caret')
        write(web + '/no-caret^.txt', 'caret')
        # CGI: allowed above, switched off below but locked on by no_supersede.
        write(web + '/run/auth', 'no_supersede cgi_exec\ncgi_exec on\n')
        write(web + '/run/deeper/auth', 'cgi_exec off\n')
        write(web + '/run/deeper/cgi-bin/env', SCRIPT, 0o755)
        write(web + '/run/deeper/cgi-bin/a b;touch pwned', SCRIPT, 0o755)
        write(web + '/run/sleep.cgi', '#!/bin/sh\nsleep 60\n', 0o755)
        write(web + '/run/page.html', 'not a script')
        write(web + '/off/cgi-bin/env', SCRIPT, 0o755)
        # ann's pages, and a mailbox beside them that is not one.
        home = cls.home = s.path('home/ann')
        write(home + '/inbox', 'From mail')
        write(home + '/public_html/index.html', 'ann home')
        write(home + '/public_html/auth', 'cgi_exec on\n')
        write(home + '/public_html/cgi-bin/env', SCRIPT, 0o755)
        write(home + '/public_html/mine/auth', 'private\n')
        write(home + '/public_html/mine/in.txt', 'only ann')
        s.start()
        cls.port = s.port('web')

    def get(self, path, headers=None, method='GET', body=None):
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def curl(self, *args):
        r = subprocess.run(['curl', '-s', '-S', '--max-time', '20'] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        return r.stdout

    def test_static_files_are_byte_exact_with_their_head(self):
        for path, want in (('/empty.txt', b''), ('/big.bin', self.big), ('/bin.dat', self.binary)):
            r, data = self.get(path)
            self.assertEqual(r.status, 200, path)
            self.assertEqual(data, want, path)
            self.assertEqual(r.getheader('Content-Length'), str(len(want)))
            self.assertEqual(r.getheader('Server'), 'Velmor Server Suite (2.0.49)')
            self.assertEqual(r.getheader('Expires'), '0')
            self.assertTrue(r.getheader('Last-Modified', '').endswith('GMT'))
        self.assertEqual(self.curl('http://127.0.0.1:%d/big.bin' % self.port), self.big)
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(['wget', '-q', '-P', d, 'http://127.0.0.1:%d/bin.dat' % self.port], check=True,
                           timeout=30)
            with open(os.path.join(d, 'bin.dat'), 'rb') as f:
                self.assertEqual(f.read(), self.binary)
        r, data = self.get('/bin.dat', method='HEAD')
        self.assertEqual((r.status, data, r.getheader('Content-Length')), (200, b'', str(len(self.binary))))

    def test_conditional_requests(self):
        r, _ = self.get('/page.html')
        stamp = r.getheader('Last-Modified')
        for since, status in ((stamp, 304), ('Sun, 06 Nov 1994 08:49:37 GMT', 200), ('not a date', 200)):
            r, data = self.get('/page.html', {'If-Modified-Since': since})
            self.assertEqual(r.status, status, since)
            self.assertEqual(data, b'' if status == 304 else b'<p>page</p>')

    def test_versions_and_persistence(self):
        # 0.9: the body alone, then the close.
        self.assertEqual(exchange(self.port, b'GET /page.html\r\n'), b'<p>page</p>')
        one_o = exchange(self.port, b'GET /page.html HTTP/1.0\r\n\r\n')
        self.assertIn(b'Connection: Close\r\n', one_o)
        self.assertTrue(one_o.endswith(b'<p>page</p>'))
        # Three pipelined requests on one connection, each answered in order.
        three = (b'GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n'
                 b'HEAD /bin.dat HTTP/1.1\r\nHost: x\r\n\r\n'
                 b'GET /empty.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
        out = exchange(self.port, three)
        self.assertEqual(out.count(b'HTTP/1.1 200 OK'), 3, out)
        self.assertEqual(out.count(b'Connection: Keep-Alive'), 2)
        self.assertIn(b'<p>page</p>HTTP/1.1 200 OK', out)
        # Folders whose auth file does not allow it end the connection.
        out = exchange(self.port, b'GET /ident/in.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /page.html HTTP/1.1\r\n'
                                  b'Host: x\r\n\r\n')
        self.assertEqual(out.count(b'HTTP/1.1'), 1)

    def test_folders_indexes_and_fallbacks(self):
        cases = [('/', 200, b'Velmor Server Suite'), ('/shtml/', 200, b'index shtml'),
                 ('/list/', 200, b'a.txt'), ('/nolist/', 404, None), ('/page', 200, b'<p>page</p>'),
                 ('/pic', 200, b'GIF89a'), ('/nothing', 404, b'no such page'), ('/list', 302, None)]
        for path, status, text in cases:
            r, data = self.get(path)
            self.assertEqual(r.status, status, path)
            if text:
                self.assertIn(text, data, path)
        _, listing = self.get('/list/')
        self.assertNotIn(b'.dot', listing)
        self.assertNotIn(b'>auth<', listing)
        r, _ = self.get('/list?x=1')
        self.assertEqual(r.getheader('Location'), '/list/?x=1')

    def test_user_pages(self):
        cases = [('/~ann/', 200, b'ann home'), ('/~nobody/', 404, None), ('/~ann/inbox', 404, None),
                 ('/~ann/../ann/inbox', 403, None), ('/~ann/%2e%2e/inbox', 403, None),
                 ('/~ann/mine/in.txt', 401, None), ('/~ann/cgi-bin/env', 403, b'Scripts may not run')]
        for path, status, text in cases:
            r, data = self.get(path)
            self.assertEqual(r.status, status, path)
            if text:
                self.assertIn(text, data, path)
        r, _ = self.get('/~ann')
        self.assertEqual((r.status, r.getheader('Location')), (302, '/~ann/'))
        url = 'http://127.0.0.1:%d/~ann/mine/in.txt' % self.port
        self.assertEqual(self.curl('-u', 'ann:' + PASSWORD, url), b'only ann')
        self.assertIn(b'403', self.curl('-u', 'bob:' + PASSWORD, '-w', '%{http_code}', '-o', '/dev/null', url))

    def test_auth_files(self):
        url = 'http://127.0.0.1:%d' % self.port
        code = lambda *a: self.curl('-o', '/dev/null', '-w', '%{http_code}', *a).decode()
        self.assertEqual(code(url + '/ident/in.txt'), '401')
        self.assertEqual(self.curl('-u', 'ann:' + PASSWORD, url + '/ident/in.txt'), b'for users')
        self.assertEqual(code('-u', 'ann:wrong', url + '/ident/in.txt'), '401')
        r, _ = self.get('/realm/in.txt')
        self.assertEqual((r.status, r.getheader('WWW-Authenticate')), (401, 'Basic realm="Staff only"'))
        for path, status in (('/over/in.txt', 403), ('/later/in.txt', 403), ('/now/in.txt', 200),
                             ('/broken/in.txt', 403), ('/caret/a^b.txt', 200), ('/no-caret^.txt', 403),
                             ('/list/auth', 404), ('/auth', 404), ('/.hidden', 404)):
            self.assertEqual(code(url + path.replace('^', '%5E')), str(status), path)

    def test_scripts(self):
        r, data = self.get('/run/deeper/cgi-bin/env?a=b', {'Authorization': 'Basic ' + 'YW5uOndlYi1zZWNyZXQtMQ==',
                                                           'Proxy': 'http://evil/', 'Cookie': 'k=v1'},
                           method='POST', body=b'posted body')
        self.assertEqual(r.status, 200)
        text = data.decode()
        for want in ('REQUEST_METHOD=POST', 'QUERY_STRING=a=b', 'CONTENT_LENGTH=11', 'REMOTE_USER=ann',
                     'HTTP_COOKIE=k=v1', 'GATEWAY_INTERFACE=CGI/1.1', '--input--\nposted body\n'):
            self.assertIn(want, text)
        for never in ('HTTP_AUTHORIZATION', 'HTTP_PROXY', PASSWORD):
            self.assertNotIn(never, text)
        fds = dict(line.split(' ', 1) for line in text.split('--fds--\n')[1].splitlines())
        # 0-2, and beside them only the shell's own hold on its script.
        self.assertEqual(fds['2'], '/dev/null')
        self.assertEqual([fd for fd, target in fds.items() if fd not in '012' and not target.endswith('cgi-bin/env')],
                         [], fds)
        _, data = self.get('/run/deeper/cgi-bin/env')
        self.assertIn('REQUEST_METHOD=GET', data.decode())
        self.assertNotIn('HTTP_COOKIE', data.decode())
        _, data = self.get('/run/deeper/cgi-bin/a%20b;touch%20pwned')
        self.assertIn('argv0=', data.decode())
        self.assertFalse(os.path.exists(self.web + '/run/deeper/cgi-bin/pwned'))
        self.assertEqual(self.get('/run/page.html?cgi=1')[1], b'not a script')
        self.assertEqual(self.get('/off/cgi-bin/env')[0].status, 403)
        # A script that hangs holds its own connection only.
        hung = socket.create_connection(('127.0.0.1', self.port), timeout=10)
        hung.sendall(b'GET /run/sleep.cgi HTTP/1.1\r\nHost: x\r\n\r\n')
        self.assertEqual(hung.recv(100), b'HTTP/1.1 200 OK\r\n')
        self.assertEqual(self.get('/page.html')[1], b'<p>page</p>')
        hung.close()

    def test_bad_requests(self):
        traversal = [b'/../../etc/passwd', b'/%2e%2e/%2e%2e/etc/passwd', b'/..%2f..%2fetc/passwd',
                     b'/%2E%2E%5C..%5Cetc', b'/page.html%00.txt', b'http://host/../etc/passwd',
                     b'/a/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd', b'/%0d%0aX:%20y']
        for target in traversal:
            out = exchange(self.port, b'GET ' + target + b' HTTP/1.0\r\n\r\n')
            self.assertIn(status_of(out), (400, 403, 404), target)
            self.assertNotIn(b'root:', out, target)
        cases = [(b'GET\r\n\r\n', 400), (b'POST /page.html HTTP/1.1\r\nHost: x\r\n\r\n', 411),
                 (b'POST /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n', 413),
                 (b'GET /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n', 400),
                 (b'DELETE /page.html HTTP/1.0\r\n\r\n', 405)]
        for request, status in cases:
            out = exchange(self.port, request)
            self.assertEqual(status_of(out), status, request)
        self.assertIn(b'Bad POST request - content length required', exchange(self.port, cases[1][0]))
        self.assertIn(b'Allow: GET, HEAD\r\n', exchange(self.port, cases[4][0]))
        # A head block that fills the buffer is answered at once, the client still sending.
        with socket.create_connection(('127.0.0.1', self.port), timeout=10) as s:
            s.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n' + b'X-Filler: ' + b'a' * 65536 + b'\r\n')
            self.assertEqual(status_of(s.recv(100)), 400)
        # Only the declared body is the body: the next bytes are the next request.
        out = exchange(self.port, b'POST /run/deeper/cgi-bin/env HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n'
                                  b'\r\nabcGET /x HTTP/1.1\r\n\r\n')
        self.assertIn(b'--input--\nabc\n', out)
        # A relocation carries no line break from the request.
        out = exchange(self.port, b'GET /~ann?q=%0d%0aSet-Cookie:%20x=1 HTTP/1.0\r\n\r\n')
        self.assertEqual(status_of(out), 302)
        self.assertNotIn(b'\r\nSet-Cookie', out)

    def test_shipped_pages_crawl_and_look(self):
        with tempfile.TemporaryDirectory() as d:
            # The applications' folders ask for a login (their own tests log in).
            r = subprocess.run(['wget', '-r', '-l', '5', '-nv', '-e', 'robots=off', '-X', '/admin,/diary,/news', '-P', d,
                                'http://127.0.0.1:%d/' % self.port], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertNotIn('ERROR', r.stdout)
            self.assertIn('about.html', r.stdout)
            chromium = shutil.which('chromium')
            if not chromium:
                return
            for page in ('', 'no-such-page'):
                shot = os.path.join(d, (page or 'home') + '.png')
                for _ in range(2):  # a browser starting on a busy machine may give up once
                    subprocess.run([chromium, '--headless', '--no-sandbox', '--disable-gpu', '--hide-scrollbars',
                                    '--window-size=1000,700', '--screenshot=' + shot,
                                    'http://127.0.0.1:%d/%s' % (self.port, page)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=90)
                    if os.path.exists(shot):
                        break
                self.assertGreater(os.path.getsize(shot), 5000, page)
                keep = os.environ.get('VELMOR_SCREENSHOTS')
                if keep:
                    shutil.copy(shot, keep)

    def test_pages_escape_what_a_stranger_sent(self):
        r, data = self.get('/echo.shtml?q=%3Cscript%3Ealert(1)%3C/script%3E')
        self.assertEqual((r.status, r.getheader('Content-Type')), (200, 'text/html'))
        self.assertEqual(data, b'Q=&lt;script&gt;alert(1)&lt;/script&gt;|None')

    def login(self, user, password, origin, scheme='http', port=None, reloc='/ident/in.txt'):
        port = port or self.port
        body = 'user=%s&password=%s&reloc=%s' % (user, password, reloc)
        return self.curl('-k', '-i', '-H', 'Origin: %s://127.0.0.1:%d' % (scheme, port) if origin else 'X: y',
                         '-d', body, '%s://127.0.0.1:%d/login' % (scheme, port)).decode()

    def test_login_sessions(self):
        head = self.login('ann', PASSWORD, origin=True)
        self.assertTrue(head.startswith('HTTP/1.1 302'), head)
        self.assertIn('Location: /ident/in.txt\r\n', head)
        cookie = re.search(r'Set-Cookie: (velmor_session=(\w+)); Path=/; HttpOnly; SameSite=Lax; Max-Age=\d+\r\n',
                           head)
        self.assertTrue(cookie, head)
        url = 'http://127.0.0.1:%d' % self.port
        self.assertEqual(self.curl('-b', cookie.group(1), url + '/ident/in.txt'), b'for users')
        self.assertEqual(self.curl('-b', cookie.group(1), url + '/echo.shtml'), b'Q=|ann')
        self.assertIn('Location: /login?failed=1', self.login('ann', 'wrong', origin=True))
        self.assertIn('HTTP/1.1 403', self.login('ann', PASSWORD, origin=False))  # no origin: maybe another site's
        secure = self.login('ann', PASSWORD, True, 'https', self.suite.port('webs'))
        self.assertRegex(secure, r'Set-Cookie: velmor_session=\w+; Path=/; HttpOnly; SameSite=Lax; Max-Age=\d+; Secure')
        # Logging out is a changing request: it needs the form token from a page of the site.
        origin = ['-H', 'Origin: ' + url]
        self.assertIn(b'HTTP/1.1 403', self.curl('-i', '-b', cookie.group(1), *origin, '-d', 'x=1', url + '/logout'))
        page = self.curl('-b', cookie.group(1), url + '/login').decode()
        token = re.search(r'name="form_token" value="(\w+)"', page).group(1)
        out = self.curl('-i', '-b', cookie.group(1), *origin, '-d', 'form_token=' + token, url + '/logout')
        self.assertIn(b'Max-Age=0', out)
        self.assertEqual(self.curl('-b', cookie.group(1), '-o', '/dev/null', '-w', '%{http_code}',
                                   url + '/ident/in.txt'), b'401')

    def test_https(self):
        port = self.suite.port('webs')
        out = self.curl('-k', 'https://127.0.0.1:%d/page.html' % port)
        self.assertEqual(out, b'<p>page</p>')


def log_in(host, port, scheme, kind):
    """One login as ann to the suite at host:port: a Basic one for a page that
    needs a user, or the login form's POST; the status and any session cookie."""
    if scheme == 'https':
        c = http.client.HTTPSConnection(host, port, timeout=10, context=ssl._create_unverified_context())
    else:
        c = http.client.HTTPConnection(host, port, timeout=10)
    if kind == 'basic':
        credentials = base64.b64encode(('ann:' + PASSWORD).encode()).decode()
        c.request('GET', '/ident/in.txt', headers={'Authorization': 'Basic ' + credentials})
    else:
        c.request('POST', '/login', body='user=ann&password=%s&reloc=/' % PASSWORD,
                  headers={'Origin': '%s://%s:%d' % (scheme, host, port),
                           'Content-Type': 'application/x-www-form-urlencoded'})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status, bool(r.getheader('Set-Cookie'))


class PlainLoginFromOutside(unittest.TestCase):
    """While HTTPS is on, a password sent in the clear from a public address
    is not taken, by Basic authentication nor by the login form; over HTTPS
    it is, and the site's own network may still log in over plain HTTP. With
    HTTPS off, plain HTTP is the only way in, and it is taken."""

    def test_clear_text_logins_only_from_inside(self):
        with netns.PublicPeer() as peer:
            suite = Suite(bind=['127.0.0.1', peer.host_ip])
            self.addCleanup(suite.cleanup)
            Suite._run([VELMOR_BIN, '--root', suite.root, '--adduser', 'ann', '--password', PASSWORD])
            write(suite.path('wwwpages/ident/auth'), 'ident on\n')
            write(suite.path('wwwpages/ident/in.txt'), 'for users')
            suite.start()
            for outside, scheme, kind, want in ((True, 'http', 'basic', (401, False)),
                                                (True, 'http', 'form', (403, False)),
                                                (True, 'https', 'basic', (200, False)),
                                                (True, 'https', 'form', (302, True)),
                                                (False, 'http', 'basic', (200, False)),
                                                (False, 'http', 'form', (302, True))):
                with self.subTest(outside=outside, scheme=scheme, kind=kind):
                    port = suite.port('webs' if scheme == 'https' else 'web')
                    if outside:
                        got = peer.run(log_in, peer.host_ip, port, scheme, kind)
                    else:
                        got = log_in('127.0.0.1', port, scheme, kind)
                    self.assertEqual(got, want)
            # Without HTTPS there is no better way in: the clear is taken from anywhere.
            set_keys(suite.path('config/master'), {'webs.sock.enabled': 'no'})
            self.assertEqual(suite.ctl('reload config')[0], 0)
            self.assertEqual(peer.run(log_in, peer.host_ip, suite.port('web'), 'http', 'basic'), (200, False))


if __name__ == '__main__':
    unittest.main()
