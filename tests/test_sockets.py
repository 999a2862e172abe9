"""The dispatcher seen from outside: connection limits, idle time-outs and
thousands of idle connections through the SMTP service; each mail
listener's own settings (allow and block lists, limits, time-outs,
switches), the time to log in, and password guessing from a public address
over many connections and listeners."""

import base64
import resource
import socket
import ssl
import threading
import time
import unittest

import netns
from harness import Suite, SuiteTestCase, VELMOR_BIN, wait_for

PASSWORD = 'sock-sesame-41'
TLS = ssl.create_default_context()
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


class SmtpSuiteTestCase(SuiteTestCase):
    """Runs once the SMTP service is part of the daemon."""

    def setUp(self):
        super().setUp()
        try:
            socket.create_connection(('127.0.0.1', self.suite.port('smtp')), timeout=2).close()
        except OSError:
            self.skipTest('the SMTP service is not built into this daemon yet')


def connect(port, timeout=5.0):
    return socket.create_connection(('127.0.0.1', port), timeout=timeout)


def greeting(sock, timeout):
    """The first line the server sends, or '' when nothing comes in time."""
    sock.settimeout(timeout)
    try:
        return sock.recv(4096).decode('latin-1')
    except socket.timeout:
        return ''


class Client:
    """A raw line dialogue with one listener, from `source` on loopback (or
    `host`), with TLS from the first byte when asked."""

    def __init__(self, port, source='127.0.0.1', tls=False, host='127.0.0.1'):
        self.sock = socket.create_connection((host, port), timeout=10,
                                             source_address=(source, 0) if source else None)
        if tls:
            self.sock = TLS.wrap_socket(self.sock)
        self.buf = b''

    def line(self):
        """The next line without its line end; '' once the suite has closed."""
        while b'\r\n' not in self.buf:
            try:
                part = self.sock.recv(4096)
            except (ConnectionError, ssl.SSLError):
                part = b''
            if not part:
                rest, self.buf = self.buf, b''
                return rest.decode('latin-1')
            self.buf += part
        text, _, self.buf = self.buf.partition(b'\r\n')
        return text.decode('latin-1')

    def reply(self):
        """A whole SMTP reply: its last line."""
        text = self.line()
        while text[3:4] == '-':
            text = self.line()
        return text

    def send(self, text):
        self.sock.sendall(text.encode('latin-1') + b'\r\n')

    def starttls(self):
        self.send('STARTTLS')
        assert self.reply().startswith('220 ')
        self.sock = TLS.wrap_socket(self.sock)

    def closed_by_suite(self, timeout=10, keep_talking=None):
        """True once the suite ends the connection, within `timeout` seconds;
        meanwhile `keep_talking` (bytes) goes out every 0.3 s."""
        self.sock.settimeout(0.3)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if keep_talking:
                    self.sock.sendall(keep_talking)
                if self.sock.recv(4096) == b'':
                    return True
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (ConnectionError, ssl.SSLError, OSError):
                return True
        return False

    def close(self):
        self.sock.close()


def log_in(service, client, password=PASSWORD, name='alice'):
    """Logs in over a greeted connection; the reply's line."""
    if service in ('imap', 'imaps'):
        client.send('a LOGIN %s %s' % (name, password))
        return client.line()
    if service in ('pop', 'pops'):
        client.send('USER ' + name)
        client.line()
        client.send('PASS ' + password)
        return client.line()
    client.send('EHLO me')
    client.reply()
    if service == 'submission':
        client.starttls()
        client.send('EHLO me')
        client.reply()
    client.send('AUTH PLAIN ' + base64.b64encode(('\0%s\0%s' % (name, password)).encode()).decode())
    return client.reply()


def suite_with_alice(config):
    suite = Suite(config=config)
    Suite._run([VELMOR_BIN, '--root', suite.root, '--adduser', 'alice', '--password', PASSWORD,
                '--home', suite.path('home/alice')])
    return suite


class ConnectionLimitTest(SuiteTestCase):
    config = {'smtp.sock.max': '2'}  # (no probe connection first: it might be the one to make room)

    def test_the_idlest_caller_makes_room_and_once_all_are_busy_newcomers_hear_so(self):
        port = self.suite.port('smtp')
        first, second = Client(port), Client(port)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        self.assertTrue(first.line().startswith('220 '))
        self.assertTrue(second.line().startswith('220 '))
        third = Client(port)
        self.addCleanup(third.close)
        self.assertTrue(third.line().startswith('220 '))
        # One of the two that had not begun a message made room, and was told
        # (before the newcomer was greeted).
        told = {}
        for c in (first, second):
            c.sock.settimeout(0.5)
            try:
                told[c] = c.line()
            except socket.timeout:
                told[c] = None
        [made_room] = [c for c in told if told[c] is not None]
        self.assertRegex(told[made_room], r'^421 4\.3\.2 \S+ Too many connections, try again later$')
        self.assertTrue(made_room.closed_by_suite())
        kept = second if made_room is first else first
        kept.sock.settimeout(10)
        for c in (kept, third):
            c.send('MAIL FROM:<>')
            self.assertEqual(c.line(), '250 OK Sender accepted')
        fourth = Client(port)
        self.addCleanup(fourth.close)
        self.assertRegex(fourth.line(), r'^421 4\.3\.2 \S+ Too many connections, try again later$')
        self.assertTrue(fourth.closed_by_suite())
        for c in (kept, third):
            c.send('NOOP')
            self.assertEqual(c.line(), '250 OK')


class LoginTimeTest(unittest.TestCase):
    """A client that has not logged in (for SMTP: begun a message) within
    sock.login.max is closed, however busy it keeps itself."""

    def test_callers_that_never_log_in_are_closed_on_every_mail_listener(self):
        suite = Suite(config={'sock.login.max': '1'})
        self.addCleanup(suite.cleanup)
        suite.start()
        for service, noop in (('smtp', b'NOOP\r\n'), ('pop', b'NOOP\r\n'), ('imap', b'a NOOP\r\n')):
            with self.subTest(service=service):
                c = Client(suite.port(service))
                self.addCleanup(c.close)
                self.assertNotEqual(c.line(), '')
                self.assertTrue(c.closed_by_suite(keep_talking=noop))

BUSY = {'imaps': '* BYE [UNAVAILABLE] Too many connections, try again later',
        'pops': '-ERR [SYS/TEMP] Too many connections, try again later'}
TLS_FIRST = {'imaps', 'pops', 'smtps'}


class ListenerSettingsTest(unittest.TestCase):
    """IMAP and each TLS listener under its own keys: the TLS listeners take
    their plain service's allow and block lists, and their own limit,
    time-out and switch. One suite for each set of rows."""

    def start(self, config):
        suite = suite_with_alice(config)
        self.addCleanup(suite.cleanup)
        suite.start()
        return suite

    def client(self, suite, service, source='127.0.0.1'):
        c = Client(suite.port(service), source=source, tls=service in TLS_FIRST)
        self.addCleanup(c.close)
        return c

    def test_allow_and_block_lists_and_each_listeners_own_limit(self):
        suite = self.start({'server.name': 'site.test', 'imap.allow': '127.0.0.2', 'imap.block': '127.0.0.0/8', 'pop.block': '127.0.0.3',
                            'smtp.block': '127.0.0.3', 'imaps.sock.max': '1', 'pops.sock.max': '1',
                            'smtps.sock.max': '1', 'submission.sock.max': '1'})
        lists = [('imap', '127.0.0.1', '* BYE Connection refused'), ('imap', '127.0.0.2', '* OK '),
                 ('imaps', '127.0.0.1', '* BYE Connection refused'), ('imaps', '127.0.0.2', '* OK '),
                 ('pops', '127.0.0.3', '-ERR Connection refused'), ('pops', '127.0.0.1', '+OK '),
                 ('smtps', '127.0.0.3', '421 '), ('smtps', '127.0.0.1', '220 '),
                 ('submission', '127.0.0.3', '421 '), ('submission', '127.0.0.1', '220 ')]
        for service, source, first in lists:
            with self.subTest(service=service, source=source):
                c = self.client(suite, service, source)
                self.assertTrue(c.line().startswith(first))
                c.close()
        # At its limit of one, a listener whose one client has logged in
        # turns the next away, while its plain twin (20) still greets.
        for service, source, twin in (('imaps', '127.0.0.2', 'imap'), ('pops', '127.0.0.1', 'pop'),
                                      ('smtps', '127.0.0.1', 'smtp'), ('submission', '127.0.0.1', 'smtp')):
            with self.subTest(service=service):
                first = self.client(suite, service, source)
                first.line()
                self.assertRegex(log_in(service, first), r'^(a OK|\+OK|235 )')
                second = self.client(suite, service, source)
                busy = BUSY.get(service, '421 4.3.2 site.test Too many connections, try again later')
                self.assertEqual(second.line(), busy)
                self.assertTrue(self.client(suite, twin, source).line()[:3] in ('* O', '+OK', '220'))
                first.close()

    def test_time_outs_and_switches_a(self):
        suite = self.start({'sock.login.max': '0', 'imap.sock.timeout': '1', 'imaps.sock.timeout': '600',
                            'pops.sock.timeout': '1', 'pop.sock.timeout': '600', 'smtps.sock.timeout': '1',
                            'smtp.sock.timeout': '600', 'submission.sock.enabled': 'no',
                            'imaps.sock.enabled': 'no'})
        self.assert_closed(suite, {'imap': b'a', 'pops': None, 'smtps': None})
        self.assert_off(suite, ('submission', 'imaps'))

    def test_time_outs_and_switches_b(self):
        suite = self.start({'sock.login.max': '0', 'imaps.sock.timeout': '1', 'imap.sock.timeout': '600',
                            'submission.sock.timeout': '1', 'smtp.sock.timeout': '600',
                            'imap.sock.enabled': 'no', 'pops.sock.enabled': 'no', 'smtps.sock.enabled': 'no'})
        self.assert_closed(suite, {'imaps': None, 'submission': None})
        self.assert_off(suite, ('imap', 'pops', 'smtps'))

    def assert_closed(self, suite, services):
        """Each listener drops its idle client at its own time-out; a client
        given bytes to trickle (never a whole line) is dropped as well."""
        for service, trickle in services.items():
            with self.subTest(service=service):
                c = self.client(suite, service)
                self.assertNotEqual(c.line(), '')
                self.assertTrue(c.closed_by_suite(keep_talking=trickle))

    def assert_off(self, suite, services):
        for service in services:
            with self.subTest(service=service):
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(('127.0.0.1', suite.port(service)), timeout=5).close()


def guess(service, host, port, password):
    """One login attempt from inside the namespace: the reply."""
    c = Client(port, source=None, tls=service in TLS_FIRST, host=host)
    try:
        c.line()
        return log_in(service, c, password)
    finally:
        c.close()


def guess_together(host, attempts):
    """The attempts at once, each over its own connection; their replies."""
    replies = [None] * len(attempts)

    def one(i, service, port, password):
        try:
            replies[i] = guess(service, host, port, password)
        except OSError as e:
            replies[i] = repr(e)
    threads = [threading.Thread(target=one, args=(i,) + a) for i, a in enumerate(attempts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return replies


class PasswordGuessingTest(unittest.TestCase):
    """A stranger on a public address guessing over POP3, IMAP and SMTP AUTH
    at once is held, then refused, whatever the password; the real user
    inside still logs in, and every attempt is logged without its password."""

    def test_guesses_over_many_connections_and_listeners_count_together(self):
        with netns.PublicPeer() as peer:
            suite = suite_with_alice({'tls.plain.login': 'yes'})
            suite.bind = '0.0.0.0'  # the peer and loopback alike
            self.addCleanup(suite.cleanup)
            suite.start()
            port = suite.port
            wrong = ['wrong-guess-%d' % n for n in range(11)]
            listeners = [('pop', port('pop')), ('imap', port('imap')), ('smtps', port('smtps'))]
            # Three at once, each looked at; then eight more at once, which
            # find the address held after the fourth failure.
            first = peer.run(guess_together, peer.host_ip, [l + (w,) for l, w in zip(listeners, wrong)], timeout=60)
            self.assertEqual(sorted(r[:4] for r in first), ['-ERR', '535 ', 'a NO'], first)
            then = [listeners[n % 3] + (w,) for n, w in enumerate(wrong[3:])]
            replies = peer.run(guess_together, peer.host_ip, then, timeout=60)
            self.assertTrue(any('Invalid' in r or 'Bad LOGIN' in r or r.startswith('535 ') for r in replies), replies)
            self.assertTrue(any('Too many failed logins' in r or r.startswith('454 ') for r in replies), replies)
            log = suite.log('main')
            self.assertIn('logins from %s refused for 15 minutes after 10 failures' % peer.peer_ip, log)
            # Now the right password from there is refused unlooked, on any listener ...
            for service, held in (('pop', '-ERR [SYS/TEMP] Too many failed logins, try again later'),
                                  ('imap', 'a NO [UNAVAILABLE] Too many failed logins, try again later'),
                                  ('smtps', '454 4.7.0 Temporary authentication failure: too many failed logins,'
                                            ' try again later')):
                with self.subTest(service=service):
                    self.assertEqual(peer.run(guess, service, peer.host_ip, port(service), PASSWORD), held)
            # ... while the site's own network gets in.
            c = Client(port('pop'))
            self.addCleanup(c.close)
            c.line()
            self.assertTrue(log_in('pop', c).startswith('+OK '))
            log = suite.log('main')
            for service, tls in (('POP3', 'plain'), ('IMAP', 'plain'), ('SMTP', 'TLS')):
                self.assertIn('%s login failed: alice from %s (%s)' % (service, peer.peer_ip, tls), log)
                self.assertIn('%s login refused: alice from %s (%s): too many failed logins'
                              % (service, peer.peer_ip, tls), log)
            self.assertIn('POP3 login: alice from 127.0.0.1 (plain)', log)
            for secret in wrong + [PASSWORD]:
                self.assertNotIn(secret, log)


class IdleTimeoutTest(SmtpSuiteTestCase):
    config = {'smtp.sock.timeout': '1'}

    def test_a_silent_client_is_dropped(self):
        c = connect(self.suite.port('smtp'))
        self.assertTrue(greeting(c, 5).startswith('220 '))
        start = time.monotonic()
        c.settimeout(10)
        self.assertEqual(c.recv(4096), b'')  # closed by the suite
        self.assertLess(time.monotonic() - start, 5)
        c.close()

    def test_a_client_that_trickles_bytes_is_dropped_too(self):
        c = connect(self.suite.port('smtp'))
        self.addCleanup(c.close)
        self.assertTrue(greeting(c, 5).startswith('220 '))
        c.settimeout(0.3)
        deadline = time.monotonic() + 10
        try:
            while True:  # a byte every 0.3 s, never a whole line
                self.assertLess(time.monotonic(), deadline, 'a client sending single bytes kept its slot')
                c.send(b'N')
                try:
                    if c.recv(100) == b'':
                        break
                except socket.timeout:
                    pass
        except ConnectionError:
            pass  # reset by the suite

class ManyIdleConnectionsTest(SmtpSuiteTestCase):
    config = {'smtp.sock.max': '3000', 'smtp.sock.timeout': '600'}

    def test_two_thousand_idle_clients_and_the_control_channel_answers_at_once(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2500:
            self.skipTest('descriptor limit too low')
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2500), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        port = self.suite.port('smtp')
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(2000):
            clients.append(connect(port))
        # Every one of them is served: the last greeting arrives.
        self.assertTrue(greeting(clients[-1], 10).startswith('220 '))
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.bind('')
            s.settimeout(2)
            start = time.monotonic()
            s.sendto(b'test', self.suite.path('run/control'))
            self.assertTrue(s.recv(100).startswith(b'test:'))
            self.assertLess(time.monotonic() - start, 0.5)
        # And a new client still gets its answers.
        late = connect(port)
        self.assertTrue(greeting(late, 5).startswith('220 '))
        late.sendall(b'NOOP\r\n')
        self.assertEqual(greeting(late, 5), '250 OK\r\n')
        late.close()


if __name__ == '__main__':
    unittest.main()
