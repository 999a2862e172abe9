"""IPv6 beside IPv4: the dual-stack listener seen from both families, the
listeners' addresses from --bind and server.bind, every mail service and
its TLS listener over ::1 with the usual clients, address lists with IPv6
prefixes, and a stranger on a public IPv6 address kept from relaying and
from clear-text logins like an IPv4 one."""

import imaplib
import poplib
import smtplib
import shutil
import socket
import ssl
import subprocess
import unittest

import netns
from harness import Suite, VELMOR_BIN, wait_for

PASSWORD = 'six-sesame-6'
TLS = ssl.create_default_context()
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


def suite_with_alice(config=None, bind='127.0.0.1'):
    suite = Suite(config=dict({'server.name': 'six.test', 'mail.domains': 'six.test'}, **(config or {})), bind=bind)
    Suite._run([VELMOR_BIN, '--root', suite.root, '--adduser', 'alice', '--password', PASSWORD,
                '--home', suite.path('home/alice')])
    return suite


def first_line(host, port, timeout=10):
    """The greeting's first line on (host, port), or the error's name."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            return s.makefile('rb').readline().decode('latin-1').rstrip('\r\n')
    except OSError as e:
        return type(e).__name__


def send_mail(host, port, sender, to):
    with smtplib.SMTP(host, port, timeout=10) as c:
        c.sendmail(sender, [to], 'Subject: six\r\n\r\nover IPv6\r\n')


class SixTestCase(unittest.TestCase):
    def start(self, suite):
        self.addCleanup(suite.cleanup)
        suite.start()
        return suite


class DualStackTest(SixTestCase):
    """Without --bind one socket per service takes both families; an IPv4
    peer is shown as IPv4, an IPv6 one in its short form."""

    def test_one_listener_for_both_families_and_every_mail_client_over_ipv6(self):
        suite = self.start(suite_with_alice(bind=None))
        port = suite.port
        self.assertIn('Listening for SMTP on [::]:%d' % port('smtp'), suite.output())
        self.assertIn('[::]:%d' % port('smtp'), suite.ctl('status')[1])
        send_mail('127.0.0.1', port('smtp'), 'ann@outside.example', 'alice@six.test')
        # An address literal of this host is a local domain.
        send_mail('::1', port('smtp'), 'ann@outside.example', 'alice@[IPv6:::1]')
        log = suite.log('mail')
        self.assertIn('SMTP Connect from 127.0.0.1', log)
        self.assertIn('SMTP Connect from ::1', log)
        self.assertNotIn('::ffff:', log + suite.log('main'))
        # Every mail listener and its TLS twin, with the clients we did not write.
        def received_lines():
            pop = poplib.POP3('::1', port('pop'), timeout=10)
            pop.user('alice')
            pop.pass_(PASSWORD)
            found = sorted(line for n in range(pop.stat()[0]) for line in pop.retr(n + 1)[1]
                           if line.startswith(b'Received: from '))
            pop.quit()
            return found
        sent = 2
        self.assertTrue(wait_for(lambda: len(received_lines()) == sent, timeout=20))
        # An IPv6 peer as an address literal; an IPv4 one (mapped on this socket) as ever.
        self.assertEqual(received_lines(), [b'Received: from 127.0.0.1'] + [b'Received: from [IPv6:::1]'] * (sent - 1))
        if shutil.which('curl'):
            r = subprocess.run(['curl', '-sS', '--max-time', '10', '-u', 'alice:' + PASSWORD,
                                'imap://[::1]:%d/INBOX?ALL' % port('imap')], capture_output=True, text=True)
            self.assertEqual(r.stdout.split(), ['*', 'SEARCH'] + [str(n + 1) for n in range(sent)], r.stderr)
        pops = poplib.POP3_SSL('::1', port('pops'), context=TLS, timeout=10)
        pops.user('alice')
        pops.pass_(PASSWORD)
        pops.quit()
        imap = imaplib.IMAP4('::1', port('imap'), timeout=10)
        imap.login('alice', PASSWORD)
        imap.select('INBOX')
        typ, data = imap.search(None, 'ALL')
        self.assertEqual(typ, 'OK')
        imap.logout()
        imaps = imaplib.IMAP4_SSL('::1', port('imaps'), ssl_context=TLS, timeout=10)
        imaps.login('alice', PASSWORD)
        imaps.logout()
        with smtplib.SMTP_SSL('::1', port('smtps'), context=TLS, timeout=10) as c:
            c.login('alice', PASSWORD)
            c.sendmail('alice@six.test', ['alice@six.test'], 'Subject: tls\r\n\r\nover IPv6 and TLS\r\n')
        main = suite.log('main')
        for service in ('POP3', 'IMAP'):
            self.assertIn('%s login: alice from ::1 (plain)' % service, main)
            self.assertIn('%s login: alice from ::1 (TLS)' % service, main)


class BindTest(SixTestCase):
    """--bind, repeated, and server.bind name the listeners' addresses."""

    def test_bind_addresses_from_the_command_line_and_from_the_master_file(self):
        rows = [
            (['127.0.0.1', '::1'], {}, ('220 ', '220 ')),
            (None, {'server.bind': '::1'}, ('ConnectionRefusedError', '220 ')),
            (['127.0.0.1'], {'server.bind': '::1'}, ('220 ', 'ConnectionRefusedError')),  # --bind wins
        ]
        for bind, config, (v4, v6) in rows:
            with self.subTest(bind=bind, config=config):
                suite = Suite(config=config, bind=bind)
                try:
                    suite.start()
                    port = suite.port('smtp')
                    self.assertTrue(first_line('127.0.0.1', port).startswith(v4))
                    self.assertTrue(first_line('::1', port).startswith(v6))
                    if bind == ['127.0.0.1', '::1']:
                        self.assertIn('Listening for SMTP on 127.0.0.1:%d, [::1]:%d' % (port, port), suite.output())
                finally:
                    suite.cleanup()


class AddressListTest(SixTestCase):
    """Allow and block lists take IPv6 addresses and prefixes beside IPv4."""

    def test_ipv6_entries_in_allow_and_block_lists(self):
        suite = self.start(suite_with_alice({'imap.block': '::1', 'pop.block': '::/0',
                                             'pop.allow': '0:0::1/128', 'smtp.block': '127.0.0.0/8, fe80::/10'},
                                            bind=['127.0.0.1', '::1']))
        port = suite.port
        rows = [('imap', '::1', '* BYE Connection refused'), ('imap', '127.0.0.1', '* OK '),
                ('pop', '::1', '+OK '),  # allowed before it is blocked
                ('smtp', '127.0.0.1', '421 '), ('smtp', '::1', '220 ')]
        for service, host, want in rows:
            with self.subTest(service=service, host=host):
                self.assertTrue(first_line(host, port(service)).startswith(want))


def stranger_session(host, port, lines):
    with socket.create_connection((host, port), timeout=10) as s:
        f = s.makefile('rb')
        replies = [f.readline().decode('latin-1').rstrip('\r\n')]
        for line in lines:
            s.sendall(line.encode('latin-1') + b'\r\n')
            reply = f.readline().decode('latin-1').rstrip('\r\n')
            while reply[3:4] == '-':
                reply = f.readline().decode('latin-1').rstrip('\r\n')
            replies.append(reply)
        return replies


class PublicIpv6PeerTest(SixTestCase):
    """A stranger on a public IPv6 address (a documentation prefix, inside a
    network namespace) is treated like an IPv4 one: no relaying, no
    clear-text passwords."""

    def test_a_public_ipv6_peer_may_not_relay_nor_log_in_in_the_clear(self):
        with netns.PublicPeer() as peer:
            suite = self.start(suite_with_alice({'tls.plain.login': 'no'}, bind=['127.0.0.1', peer.host_ip6]))
            port = suite.port
            smtp = peer.run(stranger_session, peer.host_ip6, port('smtp'),
                            ['HELO stranger', 'MAIL FROM:<x@far.example>', 'RCPT TO:<victim@elsewhere.example>',
                             'RCPT TO:<alice@six.test>', 'QUIT'])
            self.assertEqual(smtp[3:5], ['550 Posting to this address forbidden', '250 OK Recipient syntactically correct'])
            pop = peer.run(stranger_session, peer.host_ip6, port('pop'), ['USER alice'])
            self.assertTrue(pop[1].startswith('-ERR'), pop)
            imap = peer.run(stranger_session, peer.host_ip6, port('imap'), ['a CAPABILITY'])
            self.assertIn('LOGINDISABLED', imap[1])
            self.assertIn('SMTP Connect from %s' % peer.peer_ip6, suite.log('mail'))
            # The site's own network, over loopback, still may.
            self.assertTrue(first_line('127.0.0.1', port('pop')).startswith('+OK'))


if __name__ == '__main__':
    unittest.main()
