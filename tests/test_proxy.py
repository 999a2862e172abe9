"""The HTTP proxy end to end with clients we did not write (curl -x, -U and
-p, wget, lynx, Python's urllib) and raw sockets, against a fixture origin
on 127.0.0.2 that echoes what it was sent, nginx on 127.0.0.3, openssl
s_server and a socat echo behind CONNECT, and a name server that knows no
name."""

import base64
import gzip
import os
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

from dns_server import NameServer, response, test_address
from harness import VELMOR_BIN, Suite, free_port, wait_for

PASSWORD = 'proxy-pw-7'
GZIPPED = gzip.compress(b'squeezed ' * 50)
CHUNKS = b'5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n'


class Origin(socketserver.ThreadingTCPServer):
    """A web server on 127.0.0.2 that keeps every request as it came (head
    and body) and answers by path: /echo* the request itself, /status/N
    that status, /chunked two chunks, /gzip a gzip body, /short 10 of 100
    announced bytes, /close nothing at all."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address='127.0.0.2'):
        self.requests = []
        super().__init__((address, 0), OriginHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return 'http://%s:%d%s' % (self.server_address[0], self.port, path)

    def close(self):
        self.shutdown()
        self.server_close()


class OriginHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(10)
        data = b''
        while b'\r\n\r\n' not in data:
            got = conn.recv(65536)
            if not got:
                return
            data += got
        head, body = data.split(b'\r\n\r\n', 1)
        length = 0
        for line in head.split(b'\r\n')[1:]:
            name, _, value = line.partition(b':')
            if name.strip().lower() == b'content-length':
                length = int(value)
        while len(body) < length:
            got = conn.recv(65536)
            if not got:
                break
            body += got
        request = head + b'\r\n\r\n' + body
        self.server.requests.append(request)
        path = head.split(b' ')[1].decode('latin-1')
        path = path[path.find('/', path.find('//') + 2):] if '://' in path else path
        if path.startswith('/echo'):
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n'
                         b'Connection: close\r\n\r\n' % len(request) + request)
        elif path.startswith('/status/'):
            status = int(path.split('/')[2])
            conn.sendall(b'HTTP/1.1 %d Whatever\r\nContent-Length: 6\r\n\r\nstatus' % status)
        elif path == '/chunked':
            conn.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n' + CHUNKS)
        elif path == '/gzip':
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n'
                         % len(GZIPPED) + GZIPPED)
        elif path == '/short':
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789')
        elif path == '/close':
            pass


class Echo(socketserver.ThreadingTCPServer):
    """Sends back what it gets on 127.0.0.2, until the peer ends its sending."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(('127.0.0.2', 0), EchoHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(10)
        while True:
            got = self.request.recv(65536)
            if not got:
                return
            self.request.sendall(got)


class Telnet:
    """The telnet dialogue over a socket: what arrived, and waiting for text."""

    def __init__(self, test, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=10)
        test.addCleanup(self.sock.close)
        self.got = b''

    def until(self, text):
        while text not in self.got:
            more = self.sock.recv(4096)
            if not more:
                raise EOFError(self.got)
            self.got += more
        return self.got

    def say(self, line):
        self.sock.sendall(line + b'\r\n')


TELNET_TEXTS = {'proxy.telnet_gethost': 'Host?', 'proxy.telnet_unknown': 'Unknown host.',
                'proxy.telnet_connected': 'Connected to', 'proxy.telnet_deny': 'Not for you.',
                'proxy.telnet_auth': 'Log in first.', 'proxy.telnet_login': 'User:', 'proxy.telnet_passwd': 'Password:',
                'proxy.telnet_badpasswd': 'Wrong.', 'proxy.telnet_err': 'Cannot connect:', 'proxy.telnet.sock.enabled': 'yes'}


class LoginHost(socketserver.ThreadingTCPServer):
    """A host on 127.0.0.2 that asks for a login and a password (each a
    line ending in CR), then names them back and echoes."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(('127.0.0.2', 0), LoginHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class LoginHandler(socketserver.BaseRequestHandler):
    def line(self):
        got = b''
        while not got.endswith(b'\r'):
            more = self.request.recv(1)
            if not more:
                raise EOFError
            got += more
        return got[:-1]

    def handle(self):
        self.request.settimeout(10)
        self.request.sendall(b'Debian GNU/Linux\r\nfar Log')
        self.request.sendall(b'in: ')  # a prompt split between two reads
        user = self.line()
        self.request.sendall(b'Password: ')
        self.request.sendall(b'welcome %s/%s\r\n' % (user, self.line()))
        EchoHandler.handle(self)


class Nginx:
    """Debian's nginx on 127.0.0.3 in a private folder, serving one file."""

    PAGE = b'<html><head><title>Plain page</title></head><body><p>Served by nginx.</p></body></html>\n'

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='velmor-nginx-')
        self.port = free_port()
        os.mkdir(os.path.join(self.dir, 'www'))
        with open(os.path.join(self.dir, 'www', 'page.html'), 'wb') as f:
            f.write(self.PAGE)
        conf = os.path.join(self.dir, 'nginx.conf')
        with open(conf, 'w') as f:
            f.write('daemon off; pid %(d)s/nginx.pid; error_log %(d)s/error.log;\n'
                    'events { worker_connections 64; }\n'
                    'http { access_log off; client_body_temp_path %(d)s; proxy_temp_path %(d)s;\n'
                    '  fastcgi_temp_path %(d)s; uwsgi_temp_path %(d)s; scgi_temp_path %(d)s;\n'
                    '  types { text/html html; }\n'
                    '  server { listen 127.0.0.3:%(p)d; root %(d)s/www; } }\n' % {'d': self.dir, 'p': self.port})
        self.proc = subprocess.Popen(['nginx', '-e', os.path.join(self.dir, 'error.log'), '-p', self.dir, '-c', conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(self._up, 10):
            self.close()
            raise RuntimeError('nginx did not start')

    def _up(self):
        try:
            socket.create_connection(('127.0.0.3', self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def url(self, path='/page.html'):
        return 'http://127.0.0.3:%d%s' % (self.port, path)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def exchange(port, data, responses=1, timeout=10, source=None):
    """Sends `data` to the proxy (from the loopback address `source`) and reads
    `responses` answers (each framed by its Content-Length, or by the close);
    the list of (head, body)."""
    s = socket.create_connection(('127.0.0.1', port), timeout=timeout, source_address=(source, 0) if source else None)
    s.sendall(data)
    buf, out = b'', []
    try:
        while len(out) < responses:
            while b'\r\n\r\n' not in buf:
                got = s.recv(65536)
                if not got:
                    return out + ([(buf, b'')] if buf else [])
                buf += got
            head, buf = buf.split(b'\r\n\r\n', 1)
            length = None
            for line in head.split(b'\r\n')[1:]:
                name, _, value = line.partition(b':')
                if name.strip().lower() == b'content-length':
                    length = int(value)
                if name.strip().lower() == b'transfer-encoding':  # the fixture's chunks end so
                    while b'0\r\n\r\n' not in buf:
                        buf += s.recv(65536)
                    length = buf.index(b'0\r\n\r\n') + 5
            if length is None:
                while True:
                    got = s.recv(65536)
                    if not got:
                        break
                    buf += got
                length = len(buf)
            while len(buf) < length:
                got = s.recv(65536)
                if not got:
                    break
                buf += got
            out.append((head, buf[:length]))
            buf = buf[length:]
        return out
    finally:
        s.close()


def status_of(head):
    return int(head.split(b' ')[1])


class ProxyCase(unittest.TestCase):
    """One suite, one origin and one nginx for the class."""

    config = {}

    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.nginx = Nginx()
        cls.echo = Echo()
        cls.login_host = LoginHost()
        cls.relay_ports = free_port(), free_port()
        cls.dns = NameServer(test_address(32), lambda q: [(response(q, rcode=3), None)])
        config = {'proxy.http.sock.enabled': 'yes', 'dns.servers': cls.dns.address, 'dns.timeout': '1',
                  'dns.retries': '1', 'server.name': 'gate.test', 'proxy.www.hook': 'pages.gate.test',
                  'web.block': '127.0.0.5', 'web.auth': '127.0.0.6'}
        config.update(TELNET_TEXTS)
        config['proxy.multiport.hosts'] = '%d;ann:pw@127.0.0.2:%d, %d;-127.0.0.2:%d' % (
            cls.relay_ports[0], cls.login_host.port, cls.relay_ports[1], cls.echo.port)
        config.update(cls.config)
        cls.suite = Suite(config=config)
        Suite._run([VELMOR_BIN, '--root', cls.suite.root, '--adduser', 'ann', '--password', PASSWORD])
        cls.prepare()
        cls.suite.start()
        cls.proxy = 'http://127.0.0.1:%d' % cls.suite.port('proxy.http')

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.suite.stop()
        cls.suite.cleanup()
        cls.nginx.close()
        cls.origin.close()
        cls.echo.close()
        cls.login_host.close()
        cls.dns.close()

    def setUp(self):
        self.origin.requests.clear()

    def curl(self, *args):
        r = subprocess.run(['curl', '-s', '-S', '-x', self.proxy, '-o', '-', '-w', '\n%{http_code}'] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        body, _, code = r.stdout.rpartition(b'\n')
        return r.returncode, int(code or 0), body


class HttpTest(ProxyCase):

    def test_the_request_as_the_origin_sees_it(self):
        rc, code, body = self.curl('-H', 'Proxy-Connection: keep-alive', '-H', 'Range: bytes=0-3',
                                   '-H', 'Proxy-Authorization: Basic YW5uOng=', '-H', 'Host: elsewhere.test',
                                   self.origin.url('/echo?x=1'))
        self.assertEqual((rc, code), (0, 200))
        head = body.split(b'\r\n\r\n')[0].decode().split('\r\n')
        self.assertEqual(head[0], 'GET /echo?x=1 HTTP/1.1')
        fields = {l.split(':', 1)[0].lower(): l.split(':', 1)[1].strip() for l in head[1:]}
        self.assertEqual(fields['host'], '127.0.0.2:%d' % self.origin.port)
        self.assertEqual(fields['connection'], 'close')
        self.assertEqual(fields['via'], '1.1 gate.test')
        for gone in ('proxy-connection', 'proxy-authorization', 'range'):
            self.assertNotIn(gone, fields)

    def test_clients_fetch_a_page_through_the_proxy(self):
        url = self.nginx.url()
        env = dict(os.environ, http_proxy=self.proxy, no_proxy='')
        wget = subprocess.run(['wget', '-q', '-O', '-', url], env=env, stdout=subprocess.PIPE, timeout=30)
        lynx = subprocess.run(['lynx', '-dump', url], env=env, stdout=subprocess.PIPE, timeout=30)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': self.proxy}))
        with opener.open(url, timeout=10) as r:
            via_urllib = r.read()
        self.assertEqual(self.curl(url)[2], Nginx.PAGE)
        self.assertEqual(wget.stdout, Nginx.PAGE)
        self.assertEqual(via_urllib, Nginx.PAGE)
        self.assertIn(b'Served by nginx.', lynx.stdout)

    def test_bodies_are_relayed_as_framed_and_the_connection_goes_on(self):
        port = self.suite.port('proxy.http')
        get = lambda path: b'GET %s HTTP/1.1\r\nHost: x\r\n\r\n' % self.origin.url(path).encode()
        (h1, b1), (h2, b2), (h3, b3) = exchange(port, get('/chunked') + get('/gzip') + get('/status/404'), 3)
        self.assertIn(b'Transfer-Encoding: chunked', h1)
        self.assertEqual(b1, CHUNKS)
        self.assertIn(b'Content-Encoding: gzip', h2)
        self.assertEqual(b2, GZIPPED)
        self.assertEqual((status_of(h3), b3), (404, b'status'))
        # A body shorter than announced ends the client's connection short.
        rc, _, body = self.curl(self.origin.url('/short'))
        self.assertEqual((rc, body), (18, b'0123456789'))

    def test_pipelined_requests_reach_their_own_origins(self):
        a = b'GET %s HTTP/1.1\r\nHost: a\r\n\r\n' % self.origin.url('/echo/first').encode()
        b = b'GET %s HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n' % self.nginx.url().encode()
        (h1, b1), (h2, b2) = exchange(self.suite.port('proxy.http'), a + b, 2)
        self.assertTrue(b1.startswith(b'GET /echo/first HTTP/1.1\r\n'), b1)
        self.assertEqual((status_of(h2), b2), (200, Nginx.PAGE))
        self.assertIn(b'Connection: close', h2)

    def test_a_post_passes_exactly_its_body(self):
        post = (b'POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello'
                % self.origin.url('/echo/post').encode())
        after = b'GET %s HTTP/1.1\r\nHost: x\r\n\r\n' % self.origin.url('/echo/after').encode()
        (_, b1), (_, b2) = exchange(self.suite.port('proxy.http'), post + after, 2)
        self.assertTrue(b1.endswith(b'\r\n\r\nhello'), b1)
        self.assertTrue(b2.startswith(b'GET /echo/after '), b2)
        self.assertEqual([r.split(b'\r\n\r\n', 1)[1] for r in self.origin.requests], [b'hello', b''])

    def test_bad_and_refused_requests_get_pages_with_their_status(self):
        o = self.origin
        nobody = free_port()
        cases = [
            (b'GET %s HTTP/1.1\r\nHost: x\r\nX-Big: %s\r\n\r\n' % (o.url('/echo').encode(), b'a' * 20000), 400),
            (b'ABCDEFGHIJKLMNO %s HTTP/1.0\r\n\r\n' % o.url('/echo').encode(), 400),
            (b'GET /no/host HTTP/1.0\r\n\r\n', 400),
            (b'POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' % o.url('/echo').encode(),
             400),
            (b'GET https://127.0.0.2/ HTTP/1.0\r\n\r\n', 501),
            (b'GET http://127.0.0.2:25/ HTTP/1.0\r\n\r\n', 403),
            (b'GET %s HTTP/1.0\r\n\r\n' % o.url('/close').encode(), 502),
            (b'GET http://127.0.0.2:%d/ HTTP/1.0\r\n\r\n' % nobody, 502),
            (b'GET http://no-such-host.test/ HTTP/1.0\r\n\r\n', 504),
        ]
        for request, status in cases:
            with self.subTest(request=request[:40]):
                [(head, body)] = exchange(self.suite.port('proxy.http'), request)
                self.assertEqual(status_of(head), status, head)
                self.assertIn(b'Content-Type: text/html', head)
                self.assertIn(b'<html>', body)
                if status == 502 and b'%d' % nobody in request:  # the shipped page names the URL
                    self.assertIn(b'<b>http://127.0.0.2:%d/</b>' % nobody, body)
        self.assertEqual(len(self.origin.requests), 1)  # only /close got through

    def test_the_suites_own_pages_come_from_its_web_server(self):
        """A request for the suite's own host ("localhost", "loopback", proxy.www.hook) is answered by its web
        server on the proxy's connection, which then closes: a browser's next request on it, for another site,
        is not the web server's to answer. A group without proxy.web.local.access, or an address the web server
        blocks, gets "forbidden"; one it wants a login from is asked for one."""
        port = self.suite.port('proxy.http')
        with open(self.suite.path('wwwpages/own.html'), 'w') as f:
            f.write('<html>our own page</html>')
        then = b'GET %s HTTP/1.1\r\nHost: x\r\n\r\n' % self.origin.url('/echo').encode()
        for host in (b'LocalHost:%d' % self.origin.port, b'loopback', b'PAGES.gate.test'):
            with self.subTest(host=host):
                answers = exchange(port, b'GET http://%s/own.html HTTP/1.1\r\nHost: x\r\n\r\n' % host + then, 2)
                self.assertEqual(len(answers), 1, answers)
                head, body = answers[0]
                self.assertEqual((status_of(head), body), (200, b'<html>our own page</html>'), head)
                self.assertIn(b'connection: close', head.lower())
        self.assertEqual(len(self.origin.requests), 0)
        [(head, body)] = exchange(port, b'GET http://localhost/own.html HTTP/1.0\r\n\r\n', source='127.0.0.5')
        self.assertEqual(status_of(head), 403, head)
        [(head, body)] = exchange(port, b'GET http://localhost/own.html HTTP/1.0\r\n\r\n', source='127.0.0.6')
        self.assertEqual(status_of(head), 401, head)
        self.assertIn(b'WWW-Authenticate: Basic', head)
        auth = b'Authorization: Basic ' + base64.b64encode(b'ann:' + PASSWORD.encode())
        [(head, body)] = exchange(port, b'GET http://localhost/own.html HTTP/1.0\r\n%s\r\n\r\n' % auth,
                                  source='127.0.0.6')
        self.assertEqual((status_of(head), body), (200, b'<html>our own page</html>'), head)
        groups = self.suite.path('config/groups')
        with open(groups) as f:
            kept = f.read()

        def restore():
            with open(groups, 'w') as f:
                f.write(kept)
            self.suite.ctl('reload groups')
        self.addCleanup(restore)
        with open(groups, 'w') as f:
            f.write(kept.replace('%proxy.web.local.access: yes', '%proxy.web.local.access: no'))
        self.assertEqual(self.suite.ctl('reload groups')[0], 0)
        [(head, body)] = exchange(port, b'GET http://localhost/own.html HTTP/1.0\r\n\r\n')
        self.assertEqual(status_of(head), 403, head)
        self.assertNotIn(b'our own page', body)

    def test_connect_tunnels_tls_and_raw_bytes(self):
        port = free_port()
        server = subprocess.Popen(['openssl', 's_server', '-accept', '127.0.0.2:%d' % port, '-www', '-quiet',
                                   '-cert', self.suite.path('config/tls/cert.pem'),
                                   '-key', self.suite.path('config/tls/key.pem')],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        echo_port = free_port()
        echo = subprocess.Popen(['socat', 'TCP-LISTEN:%d,bind=127.0.0.2,reuseaddr,fork' % echo_port, 'EXEC:cat'],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait(), echo.kill(), echo.wait()))
        for p in (port, echo_port):
            self.assertTrue(wait_for(lambda: subprocess.run(['socat', '-u', '/dev/null', 'TCP:127.0.0.2:%d' % p],
                                                            stderr=subprocess.DEVNULL).returncode == 0, 10))
        rc, code, body = self.curl('-p', '-k', 'https://127.0.0.2:%d/' % port)
        self.assertEqual((rc, code), (0, 200))
        self.assertIn(b's_server', body)
        # Bytes sent right behind the request's head go through the tunnel.
        s = socket.create_connection(('127.0.0.1', self.suite.port('proxy.http')), timeout=10)
        s.sendall(b'CONNECT 127.0.0.2:%d HTTP/1.1\r\nHost: x\r\n\r\nfirst bytes\n' % echo_port)
        got = b''
        while not got.endswith(b'first bytes\n'):
            more = s.recv(4096)
            self.assertTrue(more, got)
            got += more
        self.assertTrue(got.startswith(b'HTTP/1.0 200 Connection established\r\n'), got)
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(s.recv(4096), b'')  # the half-close went through and came back
        s.close()
        [(head, _)] = exchange(self.suite.port('proxy.http'), b'CONNECT 127.0.0.2:25 HTTP/1.1\r\nHost: x\r\n\r\n')
        self.assertEqual(status_of(head), 403)


    def test_telnet_dialogue(self):
        t = Telnet(self, self.suite.port('proxy.telnet'))
        t.sock.sendall(b'\xff\xfb\x18')  # IAC WILL TERMINAL-TYPE: refused
        self.assertTrue(t.until(b'\xff\xfe\x18').startswith(b'Velmor Server Suite - Telnet Proxy\r\nHost?'))
        t.say(b'open no-such-host.test 23')
        t.until(b'Unknown host.\nHost?')
        t.say(b'open 127.0.0.2 %d' % self.echo.port)
        t.until(b'Connected to 127.0.0.2\n')
        t.say(b'ping')
        t.until(b'Connected to 127.0.0.2\nping\r\n')
        for refused in (b'far.test:25', b'localhost 2323'):
            t = Telnet(self, self.suite.port('proxy.telnet'))
            t.until(b'Host?')
            t.say(refused)
            self.assertTrue(t.until(b'Not for you.\n').endswith(b'Not for you.\n'))
            self.assertEqual(t.sock.recv(100), b'')


    def test_multiport_relays_log_in_for_their_clients(self):
        t = Telnet(self, self.relay_ports[0])
        t.until(b'welcome ann/pw\r\n')
        self.assertTrue(t.got.startswith(b'Velmor Server Suite, multi-port relay\nLogging you in at 127.0.0.2:%d\n'
                                         b'Debian GNU/Linux' % self.login_host.port), t.got)
        t.say(b'ls')
        t.until(b'welcome ann/pw\r\nls\r\n')
        quiet = Telnet(self, self.relay_ports[1])
        quiet.say(b'hello')
        self.assertEqual(quiet.until(b'hello\r\n'), b'hello\r\n')  # no greeting


class AuthTest(ProxyCase):
    """Loopback is listed in proxy.web.auth, and every request goes to a
    parent proxy (the echoing origin, which sees the whole request)."""

    @classmethod
    def prepare(cls):
        from harness import set_keys
        set_keys(cls.suite.path('config/master'), {
            'proxy.web.auth': '127.0.0.1', 'proxy.telnet.auth': '127.0.0.1',
            'proxy.external': '127.0.0.2:%d' % cls.origin.port})
        groups = cls.suite.path('config/groups')
        with open(groups) as f:
            text = f.read()
        with open(groups, 'w') as f:
            f.write(text.replace('%proxy.external.access: no', '%proxy.external.access: yes')
                    .replace('%proxy.telnet.access: no', '%proxy.telnet.access: yes'))

    def test_logins_and_the_parent_never_sees_the_credentials(self):
        url = 'http://far.test/echo'
        self.assertEqual(self.curl(url)[1], 407)
        self.assertEqual(self.curl('-U', 'ann:wrong', url)[1], 407)
        rc, code, body = self.curl('-U', 'ann:' + PASSWORD, url)
        self.assertEqual((rc, code), (0, 200))
        self.assertTrue(body.startswith(b'GET http://far.test/echo HTTP/1.1\r\n'), body)
        self.assertNotIn(b'Proxy-Authorization', body)
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(None, self.proxy, 'ann', PASSWORD)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': self.proxy}),
                                             urllib.request.ProxyBasicAuthHandler(manager))
        with opener.open(url + '?again', timeout=10) as r:  # a query without expiry: not answered by the cache
            self.assertNotIn(b'Proxy-Authorization', r.read())
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.build_opener(urllib.request.ProxyHandler({'http': self.proxy})).open(url, timeout=10)
        self.assertEqual(refused.exception.code, 407)
        self.assertEqual(refused.exception.headers['Proxy-Authenticate'], 'Basic realm="Velmor Server Access"')
        self.assertEqual(len(self.origin.requests), 2)

    def test_ftp_and_gopher_go_to_the_parent_as_they_came(self):
        rc, code, body = self.curl('-U', 'ann:' + PASSWORD, 'ftp://far.test/echo/file.txt')
        self.assertEqual((rc, code), (0, 200))
        self.assertTrue(body.startswith(b'GET ftp://far.test/echo/file.txt HTTP/1.1\r\n'), body)
        login = base64.b64encode(('ann:' + PASSWORD).encode())
        with socket.create_connection(('127.0.0.1', self.suite.port('proxy.http')), timeout=10) as s:
            s.sendall(b'GET gopher://far.test/echo HTTP/1.0\r\nProxy-Authorization: Basic %s\r\n\r\n' % login)
            got = b''
            while chunk := s.recv(65536):
                got += chunk
        self.assertTrue(got.startswith(b'HTTP/1.1 200 '), got)
        self.assertIn(b'\r\n\r\nGET gopher://far.test/echo HTTP/1.0\r\n', got)

    def test_telnet_login_first(self):
        for password, after in ((b'wrong', b'Wrong.\n'), (PASSWORD.encode(), b'\nHost?')):
            t = Telnet(self, self.suite.port('proxy.telnet'))
            t.until(b'Log in first.\nUser:')
            t.say(b'ann')
            t.until(b'Password:')
            t.say(password)
            t.until(after)
        t.say(b'127.0.0.2:%d' % self.echo.port)
        t.until(b'Connected to 127.0.0.2\n')


if __name__ == '__main__':
    unittest.main()
