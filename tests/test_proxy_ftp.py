"""ftp:// and gopher:// through the HTTP proxy, with curl -x, wget and lynx,
and the FTP proxy with Python's ftplib, lftp and Debian's ftp (passive
and active), against
pyftpdlib on 127.0.0.2 (anonymous and a user), a scripted FTP server that
names another host in its 227 reply, and a small gopher server written
here. Clients bind to other loopback addresses to stand in the proxy's
address lists: 127.0.0.3 must identify itself, 127.0.0.4 is blocked."""

import base64
import ftplib
import hashlib
import io
import os
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from harness import VELMOR_BIN, Suite, wait_for

BIG = 100 * 1024 * 1024
LISTED = 1000

# Debian's pyftpdlib under Debian's interpreter: anonymous on one folder,
# fred on another, on 127.0.0.2; it prints its port.
FTPD = '''
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
authorizer = DummyAuthorizer()
authorizer.add_anonymous(sys.argv[1])
authorizer.add_user('fred', 'secret', sys.argv[2], perm='elradfmw')
FTPHandler.authorizer = authorizer
server = FTPServer(('127.0.0.2', 0), FTPHandler)
print(server.address[1], flush=True)
server.serve_forever()
'''


class GopherHandler(socketserver.StreamRequestHandler):
    MENU = ('iWelcome <b>here</b>\t\terror.host\t1\r\n'
            '0About us\t/about.txt\t{host}\t{port}\r\n'
            '1A <script>menu\t/sub dir\t{host}\t{port}\t+\r\n'
            'IPicture\t/pic.gif\t{host}\t{port}\r\n'
            'a line without tabs\r\n'
            '.\r\n')

    def handle(self):
        selector = self.rfile.readline().decode('latin-1').rstrip('\r\n')
        self.server.selectors.append(selector)
        host, port = self.server.server_address
        if selector in ('', '/sub dir'):
            self.wfile.write(self.MENU.format(host=host, port=port).encode())
        elif selector == '/about.txt':
            self.wfile.write(b'About us.\r\n.\r\n')
        elif selector == '/pic.gif':
            self.wfile.write(b'GIF89a' + bytes(range(256)))


class Gopher(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.selectors = []
        super().__init__(('127.0.0.2', 0), GopherHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class TrickyFtp(socketserver.ThreadingTCPServer):
    """Answers PASV with a 227 naming 10.99.0.1 while it listens on its own
    address, sends a listing line of 10000 bytes between two good ones, and
    has words of its own in its replies to PASS and CWD."""

    daemon_threads = True
    allow_reuse_address = True
    BODY = b'-rw-r--r-- 1 0 0 3 Jan  1 10:00 before\r\n' + b'x' * 10000 + b'\r\n' + \
        b'-rw-r--r-- 1 0 0 3 Jan  1 10:00 after\r\n'

    def __init__(self, host='127.0.0.2'):
        super().__init__((host, 0), TrickyHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class TrickyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        data = None
        self.wfile.write(b'220 tricky\r\n')
        for raw in self.rfile:
            verb = raw.decode().split(' ')[0].strip().upper()
            if verb == 'PASV':
                data = socket.create_server((self.server.server_address[0], 0))
                port = data.getsockname()[1]
                self.wfile.write(b'227 Entering Passive Mode (10,99,0,1,%d,%d)\r\n' % (port >> 8, port & 255))
            elif verb in ('LIST', 'RETR'):
                self.wfile.write(b'150 here it comes\r\n')
                conn, _ = data.accept()
                conn.sendall(self.server.BODY)
                conn.close()
                data.close()
                self.wfile.write(b'226 done\r\n')
            elif verb == 'QUIT':
                self.wfile.write(b'221 bye\r\n')
                return
            else:
                self.wfile.write({'USER': b'331 pw\r\n',
                                  'PASS': b'230-Welcome, <b>guest</b>\r\n230-\r\nno code here\r\n230 in\r\n',
                                  'CWD': b'250-This is <sub>\r\n250 ok\r\n'}.get(verb, b'200 ok\r\n'))


class ProxyFtp(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='velmor-ftp-')
        pub = os.path.join(cls.tmp, 'anon')
        fred = os.path.join(cls.tmp, 'fred')
        os.makedirs(os.path.join(pub, 'pub', 'dir'))
        os.makedirs(os.path.join(pub, 'many'))
        os.makedirs(fred)
        files = {'pub/hello.txt': b'hello, world\n', 'pub/<script>.txt': b'x', 'pub/with blank.txt': b'blank\n',
                 'pub/dir/inner.txt': b'inner\n', 'pub/cached.txt': b'first copy\n'}
        for name, body in files.items():
            with open(os.path.join(pub, name), 'wb') as f:
                f.write(body)
        os.symlink('dir', os.path.join(pub, 'pub', 'up'))
        for i in range(LISTED):
            open(os.path.join(pub, 'many', 'name-%04d' % i), 'wb').close()
        block = os.urandom(1024 * 1024)
        with open(os.path.join(pub, 'big.bin'), 'wb') as f:
            for _ in range(BIG // len(block)):
                f.write(block)
        cls.big_sha = hashlib.sha256(block * (BIG // len(block))).hexdigest()
        with open(os.path.join(fred, 'private.txt'), 'wb') as f:
            f.write(b'for fred only\n')
        cls.ftpd = subprocess.Popen(['/usr/bin/python3', '-c', FTPD, pub, fred], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
        cls.ftp_port = int(cls.ftpd.stdout.readline())
        cls.ftp = 'ftp://127.0.0.2:%d' % cls.ftp_port
        cls.pub = pub
        cls.gopher = Gopher()
        cls.tricky = TrickyFtp()
        cls.suite = Suite(config={'proxy.http.sock.enabled': 'yes', 'server.name': 'gate.test',
                                  'proxy.ftp.sock.enabled': 'yes', 'proxy.ftp.auth': '127.0.0.3',
                                  'proxy.ftp.block': '127.0.0.4'})
        Suite._run([VELMOR_BIN, '--root', cls.suite.root, '--adduser', 'ann', '--password', 'ann-pw-5'])
        # A sanitized build sets freed memory aside for a while before using
        # it again, which the memory test would read as growth: keep that small.
        saved = os.environ.get('ASAN_OPTIONS')
        os.environ['ASAN_OPTIONS'] = (saved + ':' if saved else '') + 'quarantine_size_mb=4'
        try:
            cls.suite.start()
        finally:
            if saved is None:
                del os.environ['ASAN_OPTIONS']
            else:
                os.environ['ASAN_OPTIONS'] = saved
        cls.proxy = 'http://127.0.0.1:%d' % cls.suite.port('proxy.http')

    @classmethod
    def tearDownClass(cls):
        cls.suite.stop()
        cls.suite.cleanup()
        cls.ftpd.kill()
        cls.ftpd.wait()
        for server in (cls.gopher, cls.tricky):
            server.shutdown()
            server.server_close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def curl(self, url, *args, login=None):
        """(exit code, status, head, body) of a fetch through the proxy;
        `login` "user:password" goes in an Authorization field."""
        if login:
            args += ('-H', 'Authorization: Basic ' + base64.b64encode(login.encode()).decode())
        r = subprocess.run(['curl', '-s', '-S', '-x', self.proxy, '-D', '/dev/stderr', '-o', '-'] + list(args) + [url],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        head = r.stderr.decode('latin-1')
        status = int(head.split(' ')[1]) if head.startswith('HTTP/') else 0
        return r.returncode, status, head, r.stdout

    def get(self, url):
        """(status, head, body) of a plain GET through the proxy (curl takes
        gopher URLs through a CONNECT tunnel)."""
        with socket.create_connection(('127.0.0.1', self.suite.port('proxy.http')), timeout=30) as s:
            s.sendall(b'GET %s HTTP/1.0\r\n\r\n' % url.encode())
            data = b''
            while True:
                got = s.recv(65536)
                if not got:
                    break
                data += got
        head, _, body = data.partition(b'\r\n\r\n')
        return int(head.split(b' ')[1]), head.decode('latin-1'), body

    def test_files_and_listings(self):
        rc, status, head, body = self.curl(self.ftp + '/pub/hello.txt')
        self.assertEqual((rc, status, body), (0, 200, b'hello, world\n'))
        self.assertIn('Content-Type: text/plain', head)
        self.assertIn('Content-Length: 13', head)
        env = dict(os.environ, ftp_proxy=self.proxy, no_proxy='')
        wget = subprocess.run(['wget', '-q', '-O', '-', self.ftp + '/pub/with%20blank.txt'], env=env,
                              stdout=subprocess.PIPE, timeout=30)
        self.assertEqual(wget.stdout, b'blank\n')
        rc, status, head, body = self.curl(self.ftp + '/pub/')
        self.assertEqual((rc, status), (0, 200))
        page = body.decode()
        self.assertIn('Listing of /pub/</h3>', page)
        self.assertIn('<a href="./%3Cscript%3E.txt">&lt;script&gt;.txt</a>', page)
        self.assertNotIn('<script>', page)
        self.assertIn('<a href="./with%20blank.txt">with blank.txt</a>', page)
        self.assertIn('<a href="./dir/">dir/</a>', page)
        self.assertIn('<a href="./up">up -> dir</a>', page.replace('&gt;', '>'))
        self.assertIn('Generated by Velmor Server Suite', page)
        lynx = subprocess.run(['lynx', '-dump', self.ftp + '/pub/'], env=env, stdout=subprocess.PIPE, timeout=30)
        self.assertIn(b'<script>.txt', lynx.stdout)
        # A folder named without its "/" fails RETR, then is listed.
        rc, status, _, body = self.curl(self.ftp + '/pub/dir')
        self.assertEqual(status, 200)
        self.assertIn(b'<a href="./inner.txt">inner.txt</a>', body)
        rc, status, _, body = self.curl(self.ftp + '/many/')
        self.assertEqual(body.count(b'">name-'), LISTED)

    def test_logins_and_refusals(self):
        cases = [
            # (URL, login in an Authorization field, status, in the body)
            ('ftp://fred:secret@127.0.0.2:%d/private.txt', None, 200, b'for fred only\n'),
            ('ftp://fred:wrong@127.0.0.2:%d/private.txt', None, 502, b'530 '),
            ('ftp://127.0.0.2:%d/private.txt', 'fred:secret', 200, b'for fred only\n'),
            ('ftp://127.0.0.2:%d/private.txt', 'fred:wrong', 401, b'530 '),
            ('ftp://127.0.0.2:%d/private.txt', 'fred:x\r\nDELE private.txt', 400, b''),
            ('ftp://127.0.0.2:%d/pub/nothing.txt', None, 502, b'550 '),
            ('ftp://127.0.0.2:%d/pub/a%%0d%%0aDELE%%20hello.txt', None, 400, b''),
            ('ftp://127.0.0.2:%d/no/such/folder/', None, 502, b'550 '),
        ]
        for url, login, status, text in cases:
            with self.subTest(url=url, login=login):
                rc, got, head, body = self.curl(url % self.ftp_port, login=login)
                self.assertEqual(got, status, head)
                self.assertIn(text, body)
                self.assertEqual('WWW-Authenticate: Basic' in head, status == 401)
        rc, status, _, _ = self.curl(self.ftp + '/pub/hello.txt', '-X', 'POST', '-d', 'x')
        self.assertEqual(status, 501)
        self.assertTrue(os.path.exists(os.path.join(self.pub, 'pub', 'hello.txt')))

    def test_anonymous_files_are_cached_and_logins_are_not(self):
        url = self.ftp + '/pub/cached.txt'
        self.assertEqual(self.curl(url)[3], b'first copy\n')
        with open(os.path.join(self.pub, 'pub', 'cached.txt'), 'wb') as f:
            f.write(b'second copy\n')
        self.assertTrue(wait_for(lambda: self.curl(url)[3] == b'first copy\n', 10))
        fred = os.path.join(self.tmp, 'fred', 'mine.txt')
        for body in (b'one\n', b'two\n'):
            with open(fred, 'wb') as f:
                f.write(body)
            self.assertEqual(self.curl('ftp://fred:secret@127.0.0.2:%d/mine.txt' % self.ftp_port)[3], body)
            self.assertEqual(self.curl('ftp://127.0.0.2:%d/mine.txt' % self.ftp_port, login='fred:secret')[3], body)

    def test_streams_a_large_file_byte_exact_in_bounded_memory(self):
        def rss(field):
            with open('/proc/%d/status' % self.suite.proc.pid) as f:
                return next(int(l.split()[1]) for l in f if l.startswith(field)) * 1024
        before = rss('VmRSS:')
        r = subprocess.run('curl -s -x %s %s/big.bin | sha256sum' % (self.proxy, self.ftp), shell=True,
                           stdout=subprocess.PIPE, timeout=120)
        self.assertEqual(r.stdout.split()[0].decode(), self.big_sha)
        self.assertLess(rss('VmHWM:') - before, BIG // 3)

    def test_the_227_address_is_ignored_and_long_lines_dropped(self):
        rc, status, _, body = self.curl('ftp://127.0.0.2:%d/sub/' % self.tricky.server_address[1])
        self.assertEqual((rc, status), (0, 200))
        # The server's own words of its login and of the folder's change, as text.
        self.assertIn(b'Welcome, &lt;b&gt;guest&lt;/b&gt;\n\nno code here\nThis is &lt;sub&gt;\n</pre><hr><pre>', body)
        self.assertIn(b'>before</a>', body)
        self.assertIn(b'>after</a>', body)
        self.assertNotIn(b'xxxx', body)

    def test_gopher_menus_text_and_binary_items(self):
        base = 'gopher://127.0.0.2:%d' % self.gopher.server_address[1]
        status, head, body = self.get(base + '/')
        self.assertEqual(status, 200)
        self.assertIn('Content-Type: text/html', head)
        page = body.decode()
        self.assertIn('<a href="%s/0/about.txt">' % base, page)
        self.assertIn('<a href="%s/1/sub%%20dir">' % base, page)
        self.assertIn('A &lt;script&gt;menu</a>', page)
        self.assertIn('Welcome &lt;b&gt;here&lt;/b&gt;', page)
        self.assertIn('a line without tabs', page)
        self.assertIn('This page generated by Velmor', page)
        status, head, body = self.get(base + '/0/about.txt')
        self.assertEqual((status, body), (200, b'About us.\r\n.\r\n'))
        self.assertIn('Content-Type: text/plain', head)
        status, head, body = self.get(base + '/I/pic.gif')
        self.assertEqual(body, b'GIF89a' + bytes(range(256)))
        self.assertIn('Content-Type: image/gif', head)
        lynx = subprocess.run(['lynx', '-dump', base + '/1/sub%20dir'], env=dict(os.environ, gopher_proxy=self.proxy),
                              stdout=subprocess.PIPE, timeout=30)
        self.assertIn(b'About us', lynx.stdout)
        self.assertEqual(self.get(base + '/1/a%0d%0ab')[0], 400)
        self.assertIn('/sub dir', self.gopher.selectors)


    def ftp_client(self, source='127.0.0.1'):
        f = ftplib.FTP(timeout=20, source_address=(source, 0))
        f.connect('127.0.0.1', self.suite.port('proxy.ftp'))
        return f

    def test_the_ftp_proxy_relays_passive_and_active_transfers(self):
        payload = os.urandom(300000)
        for passive in (True, False):
            with self.subTest(passive=passive):
                f = self.ftp_client()
                self.assertIn('Velmor FTP Proxy server (v2.0.49)', f.getwelcome())
                self.assertIn('220- <remote user>,<remote hostname>', f.getwelcome())
                f.login('fred,127.0.0.2:%d' % self.ftp_port, 'secret')
                f.set_pasv(passive)
                got = []
                f.retrbinary('RETR private.txt', got.append)
                self.assertEqual(b''.join(got), b'for fred only\n')
                f.storbinary('STOR up-%d.bin' % passive, io.BytesIO(payload))
                with open(os.path.join(self.tmp, 'fred', 'up-%d.bin' % passive), 'rb') as stored:
                    self.assertEqual(stored.read(), payload)
                self.assertIn('private.txt', f.nlst())
                f.quit()
        # A server's 227 naming another host: the data leg still goes to the server.
        f = self.ftp_client()
        f.login('anonymous,127.0.0.2:%d' % self.tricky.server_address[1], 'x')
        got = []
        f.retrbinary('LIST', got.append)
        self.assertEqual(b''.join(got), TrickyFtp.BODY)
        f.quit()

    def test_debian_ftp_clients_through_the_ftp_proxy(self):
        proxy = self.suite.port('proxy.ftp')
        user = 'fred,127.0.0.2:%d' % self.ftp_port
        up = os.path.join(self.tmp, 'upload.bin')
        with open(up, 'wb') as f:
            f.write(os.urandom(200000))
        with open(up, 'rb') as f:
            sent = f.read()
        runs = [
            # (client, passive, command line, its input, the file it stores as)
            ('lftp', True, ['lftp', '-c', 'set net:max-retries 1; set ftp:passive-mode on; '
                            'open ftp://%s:secret@127.0.0.1:%d; cat private.txt; put %s -o by-lftp.bin'
                            % (urllib.parse.quote(user, safe=''), proxy, up)], '', 'by-lftp.bin'),
            ('ftp', True, ['ftp', '-n', '-p', '127.0.0.1', str(proxy)], None, 'by-ftp-passive.bin'),
            ('ftp', False, ['ftp', '-n', '-A', '127.0.0.1', str(proxy)], None, 'by-ftp-active.bin'),
        ]
        for client, passive, command, given, stored in runs:
            with self.subTest(client=client, passive=passive):
                if given is None:
                    given = 'user %s secret\nbinary\nget private.txt -\nput %s %s\nquit\n' % (user, up, stored)
                r = subprocess.run(command, input=given.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=60)
                self.assertIn(b'for fred only\n', r.stdout, r.stderr)
                with open(os.path.join(self.tmp, 'fred', stored), 'rb') as f:
                    self.assertEqual(f.read(), sent)

    def test_the_ftp_proxy_refuses_bounces_and_bad_logins(self):
        f = self.ftp_client()
        def code_of(command):
            try:
                return f.sendcmd(command)[:3]
            except ftplib.Error as e:
                return str(e)[:3]
        self.assertEqual(code_of('PASV'), '421')
        self.assertEqual(code_of('AUTH TLS'), '530')  # a refusal clients go on from
        self.assertEqual(code_of('USER ' + 'x' * 10000), '500')
        f.login('anonymous,127.0.0.2:%d' % self.ftp_port, 'x')
        for command, code in [('PORT 10,0,0,1,4,1', '501'), ('PORT 127,0,0,1,0,25', '501'), ('PORT 1,2,3', '501'),
                              ('EPSV', '502'), ('EPRT |1|127.0.0.1|5000|', '502'), ('LPSV', '502')]:
            with self.subTest(command=command):
                self.assertEqual(code_of(command), code)
        # The data listener takes only the client's own address, once.
        reply = f.sendcmd('PASV')
        self.assertIn('(127,0,0,1,', reply)
        numbers = reply[reply.index('(') + 1:reply.index(')')].split(',')
        port = int(numbers[4]) * 256 + int(numbers[5])
        stranger = socket.create_connection(('127.0.0.1', port), timeout=10, source_address=('127.0.0.5', 0))
        self.assertEqual(stranger.recv(10), b'')
        data = socket.create_connection(('127.0.0.1', port), timeout=10)
        f.sendcmd('TYPE I')
        f.putcmd('RETR pub/hello.txt')
        self.assertIn(f.getresp()[:3], ('125', '150'))
        got = b''
        while chunk := data.recv(65536):
            got += chunk
        self.assertEqual(got, b'hello, world\n')
        self.assertEqual(f.getresp()[:3], '226')
        # A PORT to a port of the client's where nothing listens: the client hears the data leg failed.
        with socket.socket() as unused:
            unused.bind(('127.0.0.1', 0))
            port = unused.getsockname()[1]
        # (The server may connect, and the failure come, before its answer to PORT.)
        f.putcmd('PORT 127,0,0,1,%d,%d' % (port >> 8, port & 255))
        f.putcmd('RETR pub/hello.txt')
        lines = []
        while '500 Failure accepting data connection' not in lines and len(lines) < 4:
            lines.append(f.getline())
        self.assertIn('500 Failure accepting data connection', lines)
        f.close()
        f = self.ftp_client()
        with self.assertRaises(ftplib.error_perm) as refused:
            f.sendcmd('USER anonymous')
        self.assertIn('<user name>,<host name>', str(refused.exception))
        self.assertEqual(f.sock.recv(10), b'')

    def test_listed_clients_identify_themselves_or_are_refused(self):
        with self.assertRaises(ftplib.error_temp) as refused:
            self.ftp_client('127.0.0.4')
        self.assertIn('Velmor FTP Proxy server (v2.0.49) - access denied', str(refused.exception))
        login = 'ann,%s,anonymous,127.0.0.2:' + str(self.ftp_port)
        f = self.ftp_client('127.0.0.3')
        self.assertIn('<local username>,<local password>,<remote user>,<remote hostname>', f.getwelcome())
        with self.assertRaises(ftplib.error_temp):
            f.login(login % 'wrong', 'x')
        f = self.ftp_client('127.0.0.3')
        f.login(login % 'ann-pw-5', 'x')
        got = []
        f.retrbinary('RETR pub/hello.txt', got.append)
        self.assertEqual(b''.join(got), b'hello, world\n')
        f.quit()


if __name__ == '__main__':
    unittest.main()
