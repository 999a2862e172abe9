"""The suite's own mail clients over TLS, end to end: the SMTP client logs in
to a private Postfix (STARTTLS, SASL through a private Dovecot's auth socket)
and the POP3 client collects from a private Dovecot with TLS from the first
byte and with STLS. Small servers written here do what a careless or hostile
relay does and record every byte they get, to show no password reaches one.
The certificates are made here for 127.0.0.1; the suite trusts the good one
through SSL_CERT_FILE, which OpenSSL's default verify paths read."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

import dovecot
from dns_server import NameServer, response, test_address
from harness import FakeServer, Suite, set_keys, wait_for

POSTFIX = shutil.which('postfix') or '/usr/sbin/postfix'
FACILITIES = ('house', 'smtp', 'pop', 'imap', 'maildebatch', 'newsfetch', 'newsserver', 'newsdebatch', 'web',
              'proxy', 'dns', 'fcache', 'schedule', 'dialler', 'utils')


def wait_long(predicate):
    return wait_for(predicate, timeout=20.0)


def make_cert(folder, name):
    cert, key = os.path.join(folder, name + '.pem'), os.path.join(folder, name + '.key')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost',
                    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], check=True, capture_output=True)
    os.chmod(key, 0o644)  # Postfix and Dovecot read it as themselves
    return cert, key


def queue_text(n):
    return ('MAIL FROM:<ann@site.example>\r\nRCPT TO:<bob@far.example>\r\nDATA\r\n'
            'Subject: tls %d\r\n\r\nbody %d\r\n.\r\n' % (n, n)).encode()


class Recorder(FakeServer):
    """An SMTP server on 127.0.0.1 that greets, lists `ehlo` extensions,
    answers STARTTLS with `starttls` ('garbage': a broken handshake the
    first time; an SSLContext: real TLS with its certificate), takes mail,
    and keeps every byte each connection sent."""

    def __init__(self, ehlo, starttls=None):
        self.ehlo, self.starttls = ehlo, starttls
        self.connections, self.delivered = [], 0
        super().__init__()

    def session(self, conn):
        got = []
        self.connections.append(got)
        f = conn.makefile('rb')
        conn.sendall(b'220 recorder\r\n')
        in_data = False
        for line in iter(f.readline, b''):
            got.append(line)
            if in_data:
                if line == b'.\r\n':
                    in_data = False
                    self.delivered += 1
                    conn.sendall(b'250 taken\r\n')
                continue
            word = line[:4].upper()
            if word == b'EHLO':
                conn.sendall(b''.join(b'250-%s\r\n' % e for e in [b'recorder'] + self.ehlo[:-1]) +
                             b'250 %s\r\n' % self.ehlo[-1])
            elif word == b'STAR' and self.starttls == 'garbage' and len(self.connections) == 1:
                conn.sendall(b'220 go ahead\r\nthis is no TLS record at all\r\n')
                return
            elif word == b'STAR' and isinstance(self.starttls, ssl.SSLContext):
                conn.sendall(b'220 go ahead\r\n')
                tls = self.starttls.wrap_socket(conn, server_side=True)
                got.append(b'<handshake done>')
                conn, f = tls, tls.makefile('rb')
            elif word == b'DATA':
                in_data = True
                conn.sendall(b'354 go\r\n')
            elif word == b'QUIT':
                conn.sendall(b'221 bye\r\n')
                return
            else:
                conn.sendall(b'250 ok\r\n')

    def received(self):
        return b''.join(b''.join(c) for c in self.connections)


class TlsClientCase(unittest.TestCase):
    """One suite for the class, trusting `good` only, every log facility on."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='velmor-tlsc-')
        os.chmod(cls.work, 0o755)
        cls.good = make_cert(cls.work, 'good')
        cls.bad = make_cert(cls.work, 'bad')  # the same names, signed by nobody the suite trusts
        cls.names = NameServer(test_address(60), lambda q: [(response(q, rcode=3), None)])
        cls.suite = Suite(config={
            'dns.servers': cls.names.address, 'dns.timeout': '1', 'dns.retries': '1', 'smtp.time': '0',
            'mail.debatch.time': '0', 'mail.domains': 'site.example', 'server.name': 'site.example',
            'store.state': '10'})
        saved = os.environ.get('SSL_CERT_FILE')
        os.environ['SSL_CERT_FILE'] = cls.good[0]
        try:
            cls.suite.start()
        finally:
            if saved is None:
                del os.environ['SSL_CERT_FILE']
            else:
                os.environ['SSL_CERT_FILE'] = saved
        for f in FACILITIES:
            cls.suite.ctl('log ' + f)

    @classmethod
    def tearDownClass(cls):
        cls.suite.stop()
        cls.suite.cleanup()
        cls.names.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertTrue(wait_long(lambda: self.status() & 0x10000), 'the link never came up')

    def status(self):
        rc, out = self.suite.ctl('status', raw=True)
        return int(out.split('\n')[0][3:]) if rc == 0 else 0

    def configure(self, **keys):
        set_keys(self.suite.path('config/master'), {k.replace('_', '.'): v for k, v in keys.items()})
        self.assertEqual(self.suite.ctl('reload config')[0], 0)

    def logs(self):
        out = ''
        for folder, _, files in os.walk(self.suite.path('logs')):
            for name in files:
                with open(os.path.join(folder, name), errors='replace') as f:
                    out += f.read()
        return out

    def transfer(self, relay, count=0):
        """Queues `count` more messages, then one run of the SMTP client to `relay`."""
        self.configure(smtp_hosts=relay)
        for n in range(count):
            with open(self.suite.path('mail/out/%d' % (910000 + n)), 'wb') as f:
                f.write(queue_text(n))
        self.suite.ctl('mailrescan')
        before = self.suite.log('main').count('SMTP client run ended: ')
        self.suite.ctl('smtpkick')
        self.assertTrue(wait_long(lambda: self.suite.log('main').count('SMTP client run ended: ') > before))
        self.assertTrue(wait_long(lambda: not self.status() & 0x100))

    def assert_never_logged(self, *secrets):
        text = self.logs()
        for s in secrets:
            self.assertNotIn(s, text)


class SmtpClientTlsTest(TlsClientCase):

    def setUp(self):
        super().setUp()
        self.out = self.suite.path('mail/out')

    def tearDown(self):
        for name in os.listdir(self.out):
            os.unlink(os.path.join(self.out, name))
        self.suite.ctl('mailrescan')

    def recorder(self, ehlo, starttls=None):
        r = Recorder(ehlo, starttls)
        self.addCleanup(r.close)
        return r

    def test_no_password_goes_without_tls_or_to_an_unverified_relay(self):
        bad = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        bad.load_cert_chain(*self.bad)
        cases = [(self.recorder([b'AUTH PLAIN LOGIN']), 'offers no STARTTLS'),
                 (self.recorder([b'STARTTLS', b'AUTH PLAIN LOGIN'], bad), 'TLS failed')]
        for relay, why in cases:
            self.transfer('ann:Sekrit-42@127.0.0.1:%d' % relay.port, count=1)
            self.assertEqual(os.listdir(self.out), ['910000'])  # stays queued, nothing bounced
            self.assertEqual(relay.delivered, 0)
            self.assertNotIn(b'AUTH', relay.received())
            self.assertNotIn(b'<handshake done>', relay.received())
            self.assertIn(why, self.suite.log('mail'))
            self.assertEqual(len(relay.connections), 1)  # no plain retry with a password at stake
        self.assert_never_logged('Sekrit-42')

    def test_a_broken_handshake_without_a_login_falls_back_to_plain_text_once(self):
        relay = self.recorder([b'STARTTLS'], 'garbage')
        self.transfer('127.0.0.1:%d' % relay.port, count=2)
        self.assertTrue(wait_long(lambda: relay.delivered == 2))
        self.assertEqual(len(relay.connections), 2)
        self.assertNotIn(b'STARTTLS', b''.join(relay.connections[1]))
        self.assertEqual(os.listdir(self.out), [])
        self.assertIn('trying again without it', self.suite.log('mail'))


@unittest.skipUnless(os.path.exists(POSTFIX) and dovecot.available() and os.geteuid() == 0,
                     'a private Postfix needs postfix, dovecot and root')
class PostfixRelayTest(TlsClientCase):
    """A private Postfix that offers STARTTLS and relays only for logged-in
    users, checked by a private Dovecot."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.start_postfix()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_postfix(cls):
        cls.auth = os.path.join(cls.work, 'auth')
        os.makedirs(cls.auth)
        os.chmod(cls.auth, 0o755)
        cls.dovecot = dovecot.Dovecot(
            password='Relay-Pass-7',
            extra='service auth {\n  unix_listener %s/client {\n    mode = 0666\n  }\n}\n' % cls.auth)
        pf = cls.pf = os.path.join(cls.work, 'postfix')
        conf = os.path.join(pf, 'etc')
        os.makedirs(conf)
        os.makedirs(os.path.join(pf, 'queue'))
        os.makedirs(os.path.join(pf, 'data'))
        os.chmod(pf, 0o755)
        shutil.chown(os.path.join(pf, 'data'), 'postfix')
        from harness import free_port
        cls.port = free_port()
        with open(os.path.join(conf, 'main.cf'), 'w') as f:
            f.write('''compatibility_level = 3.6
queue_directory = {pf}/queue
data_directory = {pf}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = relay.localdomain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks =
relay_domains =
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_security_level = may
smtpd_tls_auth_only = yes
smtpd_tls_loglevel = 1
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = {auth}/client
smtpd_relay_restrictions = permit_sasl_authenticated, reject
default_transport = discard
relay_transport = discard
maillog_file = {pf}/maillog
maillog_file_prefixes = {pf}
'''.format(pf=pf, cert=cls.good[0], key=cls.good[1], auth=cls.auth))
        with open('/etc/postfix/master.cf') as src, open(os.path.join(conf, 'master.cf'), 'w') as dst:
            for line in src:
                words = line.split()
                if line.startswith('smtp ') and len(words) > 1 and words[1] == 'inet':
                    line = '127.0.0.1:%d inet n - n - - smtpd\n' % cls.port
                elif len(words) >= 8 and not line.startswith('#') and words[1] in ('unix', 'inet', 'fifo', 'pass',
                                                                                    'unix-dgram'):
                    words[4] = 'n'  # no chroot
                    line = ' '.join(words) + '\n'
                dst.write(line)
        cls.conf = conf
        subprocess.run([POSTFIX, '-c', conf, 'set-permissions'], capture_output=True)
        r = subprocess.run([POSTFIX, '-c', conf, 'start'], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError('postfix did not start: ' + r.stdout + r.stderr)
        if not wait_long(lambda: cls.listening()):
            raise RuntimeError('postfix is not listening')

    @classmethod
    def listening(cls):
        try:
            socket.create_connection(('127.0.0.1', cls.port), timeout=1).close()
            return True
        except OSError:
            return False

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, 'conf', None):
            subprocess.run([POSTFIX, '-c', cls.conf, 'stop'], capture_output=True)
        if getattr(cls, 'dovecot', None):
            cls.dovecot.close()
        super().tearDownClass()

    def maillog(self):
        try:
            with open(os.path.join(self.pf, 'maillog'), errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def test_logs_in_under_tls_and_keeps_the_mail_on_a_wrong_password(self):
        out = self.suite.path('mail/out')
        self.transfer('ann:wrong-Pass-9@127.0.0.1:%d' % self.port, count=1)
        self.assertEqual(os.listdir(out), ['910000'])  # kept, and nothing bounced
        self.assertEqual(os.listdir(self.suite.path('mail/in')), [])
        self.transfer('ann:Relay-Pass-7@127.0.0.1:%d' % self.port)
        self.assertEqual(os.listdir(out), [], self.suite.log('mail'))
        self.assertIn('refused the login of ann', self.suite.log('mail'))
        self.assertTrue(wait_long(lambda: 'sasl_username=ann' in self.maillog()), self.maillog())
        self.assertTrue(wait_long(lambda: 'status=sent' in self.maillog()), self.maillog())
        self.assertIn('TLS connection established from', self.maillog())
        self.assert_never_logged('wrong-Pass-9', 'Relay-Pass-7')


@unittest.skipUnless(dovecot.available(), 'dovecot-pop3d is not installed')
class PopClientTlsTest(TlsClientCase):

    def test_collects_over_implicit_tls_and_stls_and_refuses_an_unverified_server(self):
        good = dovecot.Dovecot(password='Pop-Pass-5', tls=self.good)
        self.addCleanup(good.close)
        bad = dovecot.Dovecot(password='Pop-Pass-5', tls=self.bad)
        self.addCleanup(bad.close)
        good.fill('ann', [b'Subject: one\n\nbody\n', b'Subject: two\n\nbody\n'])
        good.fill('bob', [b'Subject: three\n\nbody\n'])
        bad.fill('cy', [b'Subject: four\n\nbody\n'])
        self.configure(pop_hosts='pop3s://ann:Pop-Pass-5@127.0.0.1:%d, pop3+stls://bob:Pop-Pass-5@127.0.0.1:%d,'
                                 'pop3s://cy:Pop-Pass-5@127.0.0.1:%d' % (good.tls_port, good.port, bad.tls_port))
        before = self.suite.log('main').count('POP client dispose')
        self.suite.ctl('popkick')
        self.assertTrue(wait_long(lambda: self.suite.log('main').count('POP client dispose') == before + 3))
        self.assertTrue(wait_long(lambda: good.left('ann') == 0 and good.left('bob') == 0), self.suite.log('main'))
        self.assertEqual(bad.left('cy'), 1)
        self.assertNotIn('cy', bad.log())  # never got as far as a login
        incoming = [n for n in os.listdir(self.suite.path('mail/in')) if n.isdigit()]
        self.assertEqual(len(incoming), 3)
        self.assertIn('TLS with 127.0.0.1 failed', self.suite.log('main'))
        self.assert_never_logged('Pop-Pass-5')


if __name__ == '__main__':
    unittest.main()
