"""The SOCKS proxy end to end: curl in all four SOCKS modes to a web server
and through to openssl s_server, OpenBSD netcat's SOCKS 4 and 5 to an echo,
Python clients for what those do not do
(BIND, UDP ASSOCIATE, logging in, bad input), a name server that knows one
name, and a client on a public address in a network namespace."""

import getpass
import http.server
import ipaddress
import os
import shutil
import socket
import socketserver
import struct
import subprocess
import tempfile
import threading
import unittest

import netns
from dns_server import NameServer, response, rr, test_address
from harness import VELMOR_BIN, Suite, free_port, wait_for
from test_proxy import EchoHandler
from test_proxy_ftp import TrickyFtp

PASSWORD = 'socks-pw-3'
LOGIN_FROM = '127.0.0.5'  # in proxy.socks.auth: must log in
SSHD = '/usr/sbin/sshd'


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'page at ' + self.path.encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class UdpEcho:
    """Answers each datagram on 127.0.0.2 with "echo:" and it; keeps what came."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(('127.0.0.2', 0))
        self.port = self.sock.getsockname()[1]
        self.got = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.got.append(data)
            self.sock.sendto(b'echo:' + data, peer)


def address_part(host, port):
    """A SOCKS 5 address and port: IPv4, IPv6 or a name."""
    try:
        ip = ipaddress.ip_address(host)
        head = (b'\x01' if ip.version == 4 else b'\x04') + ip.packed
    except ValueError:
        head = b'\x03' + bytes([len(host)]) + host.encode()
    return head + struct.pack('>H', port)


def greeting(*methods):
    return bytes([5, len(methods)] + list(methods))


def login(user, password):
    return bytes([1, len(user)]) + user + bytes([len(password)]) + password


def request5(command, host, port):
    return bytes([5, command, 0]) + address_part(host, port)


def request4(command, host, port, user=b'someone'):
    try:
        address = socket.inet_aton(host)
        tail = b''
    except OSError:
        address, tail = b'\0\0\0\1', host.encode() + b'\0'
    return bytes([4, command]) + struct.pack('>H', port) + address + user + b'\0' + tail


def failure5(code):
    return bytes([5, code, 0, 1]) + b'\0' * 6


def reply5_address(reply):
    """The address and port of a 10-byte SOCKS 5 reply."""
    return socket.inet_ntoa(reply[4:8]), struct.unpack('>H', reply[8:10])[0]


class Client:
    """A raw SOCKS client from `source` (a 127/8 address)."""

    def __init__(self, port, source='127.0.0.1', host='127.0.0.1'):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.bind((source, 0))
        self.sock.settimeout(20)
        self.sock.connect((host, port))

    def send(self, data):
        self.sock.sendall(data)
        return self

    def read(self, n):
        got = b''
        while len(got) < n:
            more = self.sock.recv(n - len(got))
            if not more:
                break
            got += more
        return got

    def rest(self):
        """Everything until the proxy closes."""
        got = b''
        while True:
            try:
                more = self.sock.recv(65536)
            except ConnectionResetError:
                return got
            if not more:
                return got
            got += more

    def close(self):
        self.sock.close()


def talk(port, data, answer_length):
    """Sends `data`, reads the answer and what follows it until the close."""
    c = Client(port)
    try:
        c.send(data)
        return c.read(answer_length), c.rest()
    finally:
        c.close()


class SocksCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.web = serve(http.server.ThreadingHTTPServer(('127.0.0.2', 0), Page))
        cls.echo = serve(socketserver.ThreadingTCPServer(('127.0.0.2', 0), EchoHandler))
        cls.udp = UdpEcho()
        cls.dns = NameServer(test_address(34), lambda q: [
            (response(q, [rr(q.name, 1, '127.0.0.2')]) if q.name.lower() == 'web.test' and q.type == 1
             else response(q, rcode=0 if q.name.lower() == 'web.test' else 3), None)])
        cls.suite = Suite(config={'proxy.socks.tcp.enabled': 'yes', 'proxy.socks.udp.enabled': 'yes',
                                  'proxy.socks.auth': LOGIN_FROM, 'dns.servers': cls.dns.address,
                                  'dns.timeout': '1', 'dns.retries': '1'})
        for user, group in (('ann', '0'), ('bob', '2')):
            Suite._run([VELMOR_BIN, '--root', cls.suite.root, '--adduser', user, '--password', PASSWORD,
                        '--group', group])
        with open(cls.suite.path('config/groups'), 'a') as f:
            f.write('#2\n%group.name: No SOCKS\n%proxy.socks: no\n')
        cls.suite.start()
        cls.port = cls.suite.port('proxy.socks')

    @classmethod
    def tearDownClass(cls):
        cls.suite.stop()
        cls.suite.cleanup()
        for server in (cls.web, cls.echo):
            server.shutdown()
            server.server_close()
        cls.udp.sock.close()
        cls.dns.close()

    def curl(self, *args):
        r = subprocess.run(['curl', '-s', '-S', '--max-time', '20'] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return r.returncode, r.stdout


class SocksTest(SocksCase):

    def test_curl_in_every_mode(self):
        web = self.web.server_address[1]
        for mode, host in (('socks4', '127.0.0.2'), ('socks4a', 'web.test'), ('socks5', '127.0.0.2'),
                           ('socks5h', 'web.test')):
            with self.subTest(mode=mode):
                rc, body = self.curl('-x', '%s://127.0.0.1:%d' % (mode, self.port), 'http://%s:%d/p' % (host, web))
                self.assertEqual((rc, body), (0, b'page at /p'))
        self.assertTrue(self.dns.asked('web.test'))
        rc, body = self.curl('-x', 'socks5h://127.0.0.1:%d' % self.port, 'http://no-such.test:%d/' % web)
        self.assertEqual(rc, 97)  # the proxy could not reach it
        # Logging in, from an address that must.
        proxy = 'socks5h://%s@127.0.0.1:%d'
        rc, body = self.curl('--interface', LOGIN_FROM, '-x', proxy % ('ann:' + PASSWORD, self.port),
                             'http://web.test:%d/in' % web)
        self.assertEqual((rc, body), (0, b'page at /in'))
        rc, body = self.curl('--interface', LOGIN_FROM, '-x', 'socks5h://127.0.0.1:%d' % self.port,
                             'http://web.test:%d/' % web)
        self.assertNotEqual(rc, 0)

    def test_netcat(self):
        echo = self.echo.server_address[1]
        for version, host in (('4', '127.0.0.2'), ('5', 'web.test')):
            with self.subTest(version=version):
                r = subprocess.run(['nc', '-N', '-X', version, '-x', '127.0.0.1:%d' % self.port, host, str(echo)],
                                   input=b'over netcat\n', stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
                self.assertEqual((r.returncode, r.stdout), (0, b'over netcat\n'), r.stderr)

    def test_ssh_through_netcat(self):
        if not os.path.exists(SSHD):
            self.skipTest('no sshd')
        folder = tempfile.mkdtemp(prefix='velmor-sshd-')
        self.addCleanup(shutil.rmtree, folder, True)
        key, host_key = os.path.join(folder, 'key'), os.path.join(folder, 'host_key')
        for made in (key, host_key):
            subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f', made], check=True, timeout=30)
        shutil.copy(key + '.pub', os.path.join(folder, 'authorized_keys'))
        port = free_port()
        with open(os.path.join(folder, 'sshd_config'), 'w') as f:
            f.write('ListenAddress 127.0.0.2\nHostKey %s\nPidFile none\nAuthorizedKeysFile %s/authorized_keys\n'
                    'StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n'
                    'PermitRootLogin prohibit-password\n' % (host_key, folder))
        if os.geteuid() == 0:
            os.makedirs('/run/sshd', mode=0o755, exist_ok=True)  # its privilege separation folder
        sshd = subprocess.Popen([SSHD, '-D', '-e', '-f', os.path.join(folder, 'sshd_config'), '-p', str(port)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (sshd.kill(), sshd.wait(), sshd.stderr.close()))
        listening = wait_for(lambda: sshd.poll() is None and subprocess.run(
            ['socat', '-u', '/dev/null', 'TCP:127.0.0.2:%d' % port], stderr=subprocess.DEVNULL).returncode == 0, 10)
        if not listening:
            self.skipTest('sshd cannot run here: %s' % (sshd.stderr.read(2000) if sshd.poll() is not None else '?'))
        r = subprocess.run(['ssh', '-F', '/dev/null', '-i', key, '-o', 'IdentitiesOnly=yes', '-o', 'BatchMode=yes',
                            '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
                            '-o', 'ProxyCommand=nc -X 5 -x 127.0.0.1:%d %%h %%p' % self.port, '-p', str(port),
                            '%s@web.test' % getpass.getuser(), 'echo through the proxy'],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, b'through the proxy\n'), r.stderr)

    def test_tls_through_to_s_server(self):
        port = free_port()
        server = subprocess.Popen(['openssl', 's_server', '-accept', '127.0.0.2:%d' % port, '-www', '-quiet',
                                   '-cert', self.suite.path('config/tls/cert.pem'),
                                   '-key', self.suite.path('config/tls/key.pem')],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait()))
        self.assertTrue(wait_for(lambda: subprocess.run(['socat', '-u', '/dev/null', 'TCP:127.0.0.2:%d' % port],
                                                        stderr=subprocess.DEVNULL).returncode == 0, 10))
        rc, body = self.curl('-k', '-x', 'socks5h://127.0.0.1:%d' % self.port, 'https://web.test:%d/' % port)
        self.assertEqual(rc, 0)
        self.assertIn(b's_server', body)

    def test_logging_in(self):
        echo = self.echo.server_address[1]
        connect = request5(1, '127.0.0.2', echo)
        long_name = b'n' * 255
        cases = [
            # (what is sent, the answers expected, what follows until the close)
            ('no method it may use', greeting(0), b'\x05\xff', b''),
            ('zero methods', greeting(), b'\x05\xff', b''),
            ('SOCKS 4 has no password', request4(1, '127.0.0.2', echo), b'\0\x5b' + b'\0' * 6, b''),
            ('a 255-byte name', greeting(2) + login(long_name, b'x'), b'\x05\x02\x01\xff', b''),
            ('a group without SOCKS', greeting(2) + login(b'bob', PASSWORD.encode()), b'\x05\x02\x01\xff', b''),
            ('a wrong password', greeting(0, 2) + login(b'ann', b'wrong'), b'\x05\x02\x01\xff', b''),
        ]
        for name, data, answer, rest in cases:
            with self.subTest(name):
                c = Client(self.port, source=LOGIN_FROM)
                try:
                    c.send(data)
                    self.assertEqual(c.read(len(answer)), answer)
                    self.assertEqual(c.rest(), rest)
                finally:
                    c.close()
        # All in one piece: greeting, login, request and data behind it.
        c = Client(self.port, source=LOGIN_FROM)
        try:
            c.send(greeting(2, 0) + login(b'ann', PASSWORD.encode()) + connect + b'ping')
            self.assertEqual(c.read(4), b'\x05\x02\x01\x00')
            reply = c.read(10)
            self.assertEqual(reply[:4], b'\x05\x00\x00\x01')
            self.assertEqual(reply5_address(reply), ('127.0.0.2', echo))
            self.assertEqual(c.read(4), b'ping')
        finally:
            c.close()

    def test_messages_are_read_whole_and_only_whole(self):
        echo = self.echo.server_address[1]
        # Split at every byte: nothing is answered early, nothing is lost.
        for whole, granted, length in ((greeting(0) + request5(1, '127.0.0.2', echo), b'\x05\x00\x05\x00', 12),
                                       (request4(1, '127.0.0.2', echo), b'\0\x5a', 8)):
            c = Client(self.port)
            try:
                for i in range(len(whole)):
                    c.send(whole[i:i + 1])
                self.assertEqual(c.read(length)[:len(granted)], granted)
                c.send(b'after')
                self.assertEqual(c.read(5), b'after')
                # The client's half-close reaches the target, whose close comes back.
                c.sock.shutdown(socket.SHUT_WR)
                self.assertEqual(c.rest(), b'')
            finally:
                c.close()
        refused = socket.socket()
        refused.bind(('127.0.0.2', 0))
        closed_port = refused.getsockname()[1]
        refused.close()
        cases = [
            # (name, sent, everything answered until the close)
            ('unknown command', greeting(0) + request5(9, '127.0.0.2', echo), b'\x05\x00' + failure5(7)),
            ('unknown address type', greeting(0) + b'\x05\x01\x00\x07', b'\x05\x00' + failure5(8)),
            ('port 25', greeting(0) + request5(1, '127.0.0.2', 25), b'\x05\x00' + failure5(2)),
            ('port 25 in SOCKS 4', request4(1, '127.0.0.2', 25), b'\0\x5b' + b'\0' * 6),
            ('connection refused', greeting(0) + request5(1, '127.0.0.2', closed_port), b'\x05\x00' + failure5(5)),
            ('no such name', greeting(0) + request5(1, 'no-such.test', 80), b'\x05\x00' + failure5(4)),
            ('wrong version', b'GET / HTTP/1.0\r\n\r\n', b''),
            ('user id never ends', b'\x04\x01\x00\x50\x7f\0\0\1' + b'u' * 300, b''),
            ('login of another version', greeting(2) + b'\x05\x01a\x01b', b'\x05\x02'),
            ('truncated, then the end', greeting(0) + request5(1, '127.0.0.2', echo)[:-1], b'\x05\x00'),
        ]
        for name, data, answer in cases:
            with self.subTest(name):
                c = Client(self.port)
                try:
                    c.send(data)
                    if name.startswith('truncated'):
                        c.sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(c.rest(), answer)
                finally:
                    c.close()

    def test_bind_takes_only_the_named_peer(self):
        c = Client(self.port)
        try:
            c.send(greeting(0) + request5(2, '127.0.0.2', 0))
            first = c.read(12)[2:]
            self.assertEqual(first[:2], b'\x05\x00')
            host, port = reply5_address(first)
            self.assertEqual(host, '127.0.0.1')
            stranger = socket.socket()
            stranger.bind(('127.0.0.3', 0))
            stranger.settimeout(10)
            stranger.connect((host, port))
            self.assertEqual(stranger.recv(10), b'')  # closed at once
            stranger.close()
            peer = socket.socket()
            peer.bind(('127.0.0.2', 0))
            peer.settimeout(10)
            peer.connect((host, port))
            second = c.read(10)
            self.assertEqual(second[:2], b'\x05\x00')
            self.assertEqual(reply5_address(second), peer.getsockname())
            peer.sendall(b'to the client')
            self.assertEqual(c.read(13), b'to the client')
            c.send(b'to the peer')
            self.assertEqual(peer.recv(100), b'to the peer')
            peer.close()
            self.assertEqual(c.rest(), b'')
        finally:
            c.close()

    def test_udp_association(self):
        c = Client(self.port)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(('127.0.0.1', 0))
        udp.settimeout(10)
        try:
            c.send(greeting(0) + request5(3, '127.0.0.1', udp.getsockname()[1]))
            reply = c.read(12)[2:]
            self.assertEqual(reply[:2], b'\x05\x00')
            relay = reply5_address(reply)
            to_echo = b'\0\0\0' + address_part('127.0.0.2', self.udp.port)
            stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stranger.bind(('127.0.0.3', 0))
            self.addCleanup(stranger.close)
            # Two datagrams to a name, the second sent while it is looked up: both go.
            named = b'\0\0\0' + address_part('web.test', self.udp.port)
            udp.sendto(named + b'named1', relay)
            udp.sendto(named + b'named2', relay)
            answers = sorted(udp.recvfrom(65536)[0] for _ in range(2))
            self.assertEqual(answers, [to_echo + b'echo:named1', to_echo + b'echo:named2'])
            # Dropped: a fragment, an empty datagram, a name with no address, one
            # from a stranger, an answer from where the client never sent; then one that goes.
            udp.sendto(b'\0\0\1' + address_part('127.0.0.2', self.udp.port) + b'fragment', relay)
            udp.sendto(b'', relay)
            udp.sendto(b'\0\0\0' + address_part('no-such.test', self.udp.port) + b'nameless', relay)
            stranger.sendto(to_echo + b'stranger', relay)
            stranger.sendto(b'unasked', relay)
            udp.sendto(to_echo + b'one', relay)
            data, source = udp.recvfrom(65536)
            self.assertEqual(source, relay)
            self.assertEqual(data, to_echo + b'echo:one')
            self.assertEqual(sorted(self.udp.got), [b'named1', b'named2', b'one'])
            # The association ends with its TCP connection.
            c.close()
            udp.connect(relay)

            def relay_gone():
                try:
                    udp.send(to_echo + b'more')
                    udp.settimeout(0.2)
                    udp.recv(100)
                    return False
                except ConnectionRefusedError:
                    return True
                except socket.timeout:
                    return False
            self.assertTrue(wait_for(relay_gone, 10))
        finally:
            c.close()
            udp.close()


class PublicClientTest(unittest.TestCase):
    """A client on a public address is no user of an open proxy."""

    def test_strangers_log_in_or_go(self):
        with netns.PublicPeer() as peer:
            suite = Suite(config={'proxy.socks.tcp.enabled': 'yes', 'proxy.ftp.sock.enabled': 'yes',
                                  'server.name': 'gate.test'}, bind=peer.host_ip)
            Suite._run([VELMOR_BIN, '--root', suite.root, '--adduser', 'ann', '--password', PASSWORD])
            ftp = TrickyFtp(peer.host_ip)
            try:
                suite.start()
                port = suite.port('proxy.socks')
                got = peer.run(exchanges, peer.host_ip, port, [
                    (greeting(0), 2), (request4(1, peer.host_ip, port), 8),
                    (greeting(2) + login(b'ann', PASSWORD.encode()) + request5(1, '127.0.0.1', port), 14)])
                self.assertEqual(got, [b'\x05\xff', b'\0\x5b' + b'\0' * 6,
                                       b'\x05\x02\x01\x00\x05\x02\x00\x01' + b'\0' * 6])
                server = '%s:%d' % (peer.host_ip, ftp.server_address[1])
                refused = '420 gate.test Velmor FTP Proxy server (v2.0.49) - access denied'
                own = peer.peer_ip.replace('.', ',')
                sessions = [
                    # (USER argument, further commands, the last line of each reply)
                    ('anonymous,' + server, [], [refused]),
                    ('ann,wrong,anonymous,' + server, [], [refused]),
                    ('ann,%s,anonymous,127.0.0.1:2121' % PASSWORD, [], [refused]),
                    ('ann,%s,anonymous,%s' % (PASSWORD, server),
                     ['PASS x', 'PORT 10,0,0,1,4,1', 'PORT %s,4,1' % peer.host_ip.replace('.', ','),
                      'PORT %s,4,1' % own],
                     ['331 pw', '230 in', '501 Illegal PORT command', '501 Illegal PORT command', '200 ok']),
                ]
                replies = peer.run(ftp_sessions, peer.host_ip, suite.port('proxy.ftp'),
                                   [(user, commands) for user, commands, _ in sessions])
                for (user, _, expected), (greeted, got) in zip(sessions, replies):
                    with self.subTest(user=user):
                        self.assertIn('<local username>,<local password>,<remote user>,<remote hostname>', greeted)
                        self.assertEqual(got, expected)
            finally:
                suite.stop()
                suite.cleanup()
                ftp.shutdown()
                ftp.server_close()


def ftp_sessions(host, port, sessions):
    """Each (USER argument, commands) on a control connection of its own:
    the greeting, and the last line of each reply until the close."""
    out = []
    for user, commands in sessions:
        with socket.create_connection((host, port), timeout=10) as s:
            f = s.makefile('rb')

            def reply():
                lines = []
                while not lines or (lines[0][3:4] == '-' and not lines[-1].startswith(lines[0][:3] + ' ')):
                    line = f.readline().decode('latin-1')
                    if not line:
                        break
                    lines.append(line.rstrip('\r\n'))
                return lines
            greeted = '\n'.join(reply())
            got = []
            for command in ['USER ' + user] + commands:
                s.sendall(command.encode() + b'\r\n')
                lines = reply()
                if not lines:
                    break
                got.append(lines[-1])
            out.append((greeted, got))
    return out


def exchanges(host, port, items):
    """Each (bytes, answer length) on a connection of its own: the answers."""
    out = []
    for data, n in items:
        with socket.create_connection((host, port), timeout=10) as s:
            s.sendall(data)
            got = b''
            while len(got) < n:
                more = s.recv(n - len(got))
                if not more:
                    break
                got += more
            out.append(got)
    return out


if __name__ == '__main__':
    unittest.main()
