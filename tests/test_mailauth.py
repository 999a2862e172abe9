"""Mail from outside checked as it arrives: a name server written here
publishes the senders' DKIM keys, messages signed by Debian's python3-dkim
reach the suite by smtplib from loopback (which this suite does not count as
its own network), and the stored message starts with the suite's
Authentication-Results field. A field that claims to be the suite's is
dropped; a stranger's is kept."""
import base64
import json
import os
import re
import smtplib
import subprocess
import unittest

from dns_server import NameServer, response, rr, test_address
from harness import LineClient, Suite, VELMOR_BIN, set_keys, wait_for
from test_dkim import interpreter

LINK = 0x10000
HOST = 'suite.test'

# Signs each job's message with python3-dkim; prints the signatures as a JSON list.
SIGNER = r'''
import json, sys, dkim
out = []
for j in json.load(sys.stdin):
    out.append(dkim.sign(j['message'].encode(), j['selector'].encode(), j['domain'].encode(), j['key'].encode(),
                         canonicalize=tuple(c.encode() for c in j['canon']),
                         signature_algorithm=j['algorithm'].encode(),
                         include_headers=[b'from', b'to', b'subject', b'date']).decode())
print(json.dumps(out))
'''

# A key pair: the private key as python3-dkim takes it, and the p= value.
KEYGEN = r'''
import base64, json, subprocess, sys
from nacl.signing import SigningKey
pem = subprocess.run(['openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024'],
                     capture_output=True, check=True).stdout
der = subprocess.run(['openssl', 'pkey', '-pubout', '-outform', 'DER'], input=pem, capture_output=True,
                     check=True).stdout
ed = SigningKey.generate()
print(json.dumps({'rsa': [pem.decode(), base64.b64encode(der).decode()],
                  'ed': [base64.b64encode(bytes(ed)).decode(), base64.b64encode(bytes(ed.verify_key)).decode()]}))
'''


PASSWORD = 'auth-test-pass-4'


def message(subject, body='a line\r\n', extra=''):
    return ('From: Ann <ann@signed.test>\r\nTo: demo@site.example\r\nSubject: %s\r\n'
            'Date: Mon, 07 Dec 2026 10:00:00 +0000\r\n%s\r\n%s' % (subject, extra, body))


# Senders' SPF records and From domains' DMARC records, beside the keys.
SENDERS = {
    ('pass.test', 16): ['v=spf1 ip4:192.0.2.0/24 ip4:127.0.0.0/8 -all'],
    ('_dmarc.pass.test', 16): ['v=DMARC1; p=reject'],
    ('fail.test', 16): ['v=spf1 ip4:192.0.2.0/24 -all'],
    ('_dmarc.fail.test', 16): ['v=DMARC1; p=reject'],
    ('soft.test', 16): ['v=spf1 ~all'],
    ('neutral.test', 16): ['v=spf1 ?all'],
    ('mx.test', 16): ['v=spf1 mx -all'],
    ('mx.test', 15): [(10, 'in.mx.test')],
    ('in.mx.test', 1): ['127.0.0.1'],
    ('sub.mx.test', 16): ['v=spf1 redirect=%{d2}'],
    ('_dmarc.mx.test', 16): ['v=DMARC1; p=quarantine; aspf=s'],
    ('loop.test', 16): ['v=spf1 include:loop.test -all'],
    ('far.test', 1): ['192.0.2.1'],
    ('many.test', 16): ['v=spf1' + ' a:far.test' * 11 + ' +all'],
    ('two.test', 16): ['v=spf1 -all', 'v=spf1 +all'],
}


class IncomingChecks(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.python = interpreter()
        keys = json.loads(cls.run_python(KEYGEN, ''))
        cls.keys = {'rsa': keys['rsa'][0], 'ed': keys['ed'][0]}
        cls.records = {
            'r1._domainkey.signed.test': 'v=DKIM1; k=rsa; p=' + keys['rsa'][1],
            'e1._domainkey.signed.test': 'v=DKIM1; k=ed25519; p=' + keys['ed'][1],
            'gone._domainkey.signed.test': 'v=DKIM1; p=',
            # Loopback may send for signed.test; the others' senders fail SPF, and nothing signs for them.
            'signed.test': 'v=spf1 ip4:127.0.0.0/8 -all',
            '_dmarc.signed.test': 'v=DMARC1; p=reject',
        }
        for policy in ('reject', 'quarantine', 'none'):
            cls.records[policy + '.test'] = 'v=spf1 -all'
            cls.records['_dmarc.%s.test' % policy] = 'v=DMARC1; p=' + policy
        cls.ns = NameServer(test_address(1), cls.answer)
        cls.addClassCleanup(cls.ns.close)
        cls.suite = s = Suite(config={
            'dns.servers': test_address(1), 'dns.timeout': '1', 'dns.retries': '2', 'server.name': HOST,
            'smtp.allow': '192.0.2.1', 'mail.debatch.time': '0', 'mail.domains': 'localhost, site.example'})
        cls.addClassCleanup(s.cleanup)
        Suite._run([VELMOR_BIN, '--root', s.root, '--adduser', 'ann', '--password', PASSWORD])
        s.start()
        cls.addClassCleanup(s.stop)
        ok = wait_for(lambda: s.ctl('status', raw=True)[0] == 0 and
                      int(s.ctl('status', raw=True)[1].split('\n')[0][3:]) & LINK, timeout=20)
        assert ok, 'the link never came up'

    @classmethod
    def run_python(cls, script, stdin):
        return subprocess.run([cls.python, '-c', script], input=stdin, capture_output=True, text=True,
                              check=True, timeout=60).stdout

    @classmethod
    def answer(cls, query):
        name = query.name.lower().rstrip('.')
        if query.type == 16 and name in cls.records:
            return [(response(query, [rr(query.name, 16, cls.records[name], ttl=0)]), None)]
        if name == 'broken.test':
            return [(response(query, rcode=2), None)]
        found = SENDERS.get((name, query.type))
        if found:
            return [(response(query, [rr(query.name, query.type, d, ttl=0) for d in found]), None)]
        known = any(n == name for n, _ in SENDERS)
        return [(response(query, rcode=0 if known else 3), None)]

    def sign(self, jobs):
        """Each (message, selector, algorithm, canon) signed; the messages with their signatures on top."""
        specs = [{'message': m, 'selector': sel, 'domain': 'signed.test', 'algorithm': alg, 'canon': canon,
                  'key': self.keys['ed' if alg.startswith('ed') else 'rsa']} for m, sel, alg, canon in jobs]
        return json.loads(self.run_python(SIGNER, json.dumps(specs)))

    def deliver(self, text, sender='ann@signed.test', whole=False, login=False):
        """Sends by SMTP (as ann, logged in, when asked); the stored message (from the line after DATA), or
        the whole queue file."""
        folder = self.suite.path('mail/in')
        before = set(os.listdir(folder))
        with smtplib.SMTP('127.0.0.1', self.suite.port('smtp'), timeout=30) as c:
            if login:
                c.login('ann', PASSWORD)
            c.sendmail(sender, ['demo@site.example'], text.encode())
        new = [n for n in os.listdir(folder) if n not in before and n.isdigit()]
        self.assertEqual(len(new), 1)
        with open(os.path.join(folder, new[0]), 'rb') as f:
            stored = f.read().decode()
        return stored if whole else stored.split('DATA\r\n', 1)[1]

    def results(self, stored):
        """The field at the top of a stored message, unfolded."""
        self.assertTrue(stored.startswith('Authentication-Results: ' + HOST + ';'), stored[:300])
        field = re.match(r'Authentication-Results: [^\r]*(\r\n\t[^\r]*)*', stored).group(0)
        return re.sub(r'\r\n\t', ' ', field)

    def test_signatures_are_verified(self):
        big = 'x' * 70 + '\r\n'
        plain = message('checked')
        rsa, ed, rsa_simple, both, long_rsa = self.sign([
            (plain, 'r1', 'rsa-sha256', ['relaxed', 'relaxed']),
            (plain, 'e1', 'ed25519-sha256', ['relaxed', 'relaxed']),
            (message('simple', '.dot line\r\n  spaced  \r\n'), 'r1', 'rsa-sha256', ['simple', 'simple']),
            (plain, 'e1', 'ed25519-sha256', ['simple', 'relaxed']),
            # Past what the server keeps in memory, and hashed over several slices of background work.
            (message('large', big * 12000), 'r1', 'rsa-sha256', ['relaxed', 'relaxed']),
        ])
        two = self.sign([(both + plain, 'r1', 'rsa-sha256', ['relaxed', 'relaxed'])])[0] + both
        cases = [
            ('rsa', rsa + plain, ['dkim=pass header.d=signed.test header.s=r1 header.b=' + b8(rsa),
                                  'spf=pass (matched ip4:127.0.0.0/8) smtp.mailfrom=ann@signed.test', 'dmarc=pass header.from=signed.test']),
            ('ed25519', ed + plain, ['dkim=pass header.d=signed.test header.s=e1 header.b=' + b8(ed)]),
            ('simple with a dot line', rsa_simple + message('simple', '.dot line\r\n  spaced  \r\n'),
             ['dkim=pass header.d=signed.test header.s=r1']),
            ('two signatures', two + plain, ['dkim=pass header.d=signed.test header.s=r1',
                                             'dkim=pass header.d=signed.test header.s=e1']),
            ('large', long_rsa + message('large', big * 12000), ['dkim=pass header.d=signed.test header.s=r1']),
            ('body changed', rsa + message('checked', 'a line changed\r\n'),
             ['dkim=fail (body hash did not verify) header.d=signed.test']),
            ('header changed', rsa + message('checked!'), ['dkim=fail (signature did not verify)']),
            ('no such selector', rsa.replace('s=r1', 's=r9') + plain, ['dkim=permerror (no key)', 'header.s=r9']),
            ('revoked key', rsa.replace('s=r1', 's=gone') + plain, ['dkim=permerror (key revoked)']),
            ('unsigned', plain, ['dkim=none', 'spf=pass (matched ip4:127.0.0.0/8) smtp.mailfrom=ann@signed.test',
                                 'dmarc=pass header.from=signed.test']),
        ]
        for name, text, wanted in cases:
            with self.subTest(name):
                stored = self.deliver(text)
                field = self.results(stored)
                for w in wanted:
                    self.assertIn(w, field)
                self.assertEqual(field.count('dkim='), len([w for w in wanted if w.startswith('dkim=')]) or 1)
                # The message itself follows the suite's trace unchanged.
                self.assertIn('X-Sender: ann@signed.test\r\n' + text.replace('\r\n.', '\r\n..'), stored)

    def test_a_field_claiming_to_be_ours_is_dropped(self):
        forged = ('Authentication-Results: SUITE.test; dkim=pass header.d=bank.test\r\n'
                  'Authentication-Results: (a comment) "suite.test"; spf=pass\r\n'
                  'Authentication-Results: mx.other.test;\r\n\tdkim=pass header.d=other.test\r\n'
                  'Authentication-Results: suite.test.evil; dmarc=pass\r\n')
        # From a stranger, checked; from a logged-in user, not checked but cleaned all the same, whether the
        # message is held in memory or (past 128 KB) written before it is read again.
        for who, login, body, ours in (('stranger', False, '', 1), ('user', True, '', 0),
                                       ('user, large', True, ('x' * 76 + '\r\n') * 3000, 0)):
            stored = self.deliver(forged + message('forged', 'a line\r\n' + body), sender='', login=login)
            self.assertEqual(stored.count('Authentication-Results:'), 2 + ours, who)
            self.assertNotIn('bank.test', stored, who)
            self.assertNotIn('spf=pass', stored, who)
            self.assertIn('Authentication-Results: mx.other.test;\r\n\tdkim=pass header.d=other.test\r\n', stored)
            self.assertIn('Authentication-Results: suite.test.evil; dmarc=pass\r\n', stored)
            self.assertTrue(body in stored, who)
            if ours:
                self.assertIn('dkim=none', self.results(stored))

    def test_commands_pipelined_behind_a_message_wait_for_its_checks(self):
        signed = self.sign([(message('first'), 'e1', 'ed25519-sha256', ['relaxed', 'relaxed'])])[0] + message('first')
        folder = self.suite.path('mail/in')
        before = set(os.listdir(folder))
        c = LineClient(self.suite.port('smtp'))
        self.addCleanup(c.close)
        one = 'MAIL FROM:<ann@signed.test>\r\nRCPT TO:<demo@site.example>\r\nDATA\r\n'
        c.send(one + signed + '.\r\n' + one + message('second') + '.\r\nQUIT\r\n')
        replies = [c.line()[:4] for _ in range(9)]
        self.assertEqual(replies, ['250 ', '250 ', '354 ', '250 ', '250 ', '250 ', '354 ', '250 ', '221 '])
        stored = {}
        for name in [n for n in set(os.listdir(folder)) - before if n.isdigit()]:
            text = read(os.path.join(folder, name)).decode()
            stored[re.search(r'Subject: (\w+)', text).group(1)] = self.results(text.split('DATA\r\n', 1)[1])
        self.assertEqual(sorted(stored), ['first', 'second'])
        self.assertIn('dkim=pass header.d=signed.test header.s=e1', stored['first'])
        self.assertIn('dkim=none', stored['second'])

    def test_policy_applies_to_a_dmarc_failure(self):
        master = self.suite.path('config/master')
        self.addCleanup(lambda: (set_keys(master, {'smtp.auth.policy': 'header'}), self.suite.ctl('reload config')))
        folder = self.suite.path('mail/in')
        cases = [
            # policy, From domain (its SPF fails, nothing signs), refused, first envelope line ends with
            ('reject', 'reject.test', True, None),
            ('reject', 'quarantine.test', False, '> JUNK'),
            ('quarantine', 'reject.test', False, '> JUNK'),
            ('quarantine', 'none.test', False, '>'),
            ('header', 'reject.test', False, '>'),
        ]
        for policy, domain, refused, first in cases:
            with self.subTest(policy=policy, domain=domain):
                set_keys(master, {'smtp.auth.policy': policy})
                self.assertEqual(self.suite.ctl('reload config')[0], 0)
                text = message('policy').replace('ann@signed.test', 'ann@' + domain)
                if refused:
                    before = sorted(os.listdir(folder))
                    with self.assertRaises(smtplib.SMTPDataError) as caught:
                        self.deliver(text, sender='ann@' + domain)
                    self.assertEqual(caught.exception.smtp_code, 550)
                    self.assertEqual(sorted(os.listdir(folder)), before)  # not even a hidden file
                    continue
                stored = self.deliver(text, sender='ann@' + domain, whole=True)
                self.assertTrue(stored.split('\r\n', 1)[0].endswith(first), stored[:80])
                field = self.results(stored.split('DATA\r\n', 1)[1])
                self.assertIn('spf=fail', field)
                self.assertIn('dmarc=fail', field)

    def test_sender_policies_and_from_domains(self):
        """SPF verdicts for senders whose records pass, fail, soft-fail, say
        nothing, break the limits or cannot be read, and DMARC for From
        domains whose policy the sender meets or not (strict alignment
        through a redirect with a macro included)."""
        cases = [
            ('pass.test', 'pass.test', ['spf=pass', 'smtp.mailfrom=ann@pass.test', 'dmarc=pass']),
            ('fail.test', 'fail.test', ['spf=fail', 'dmarc=fail (p=reject)']),
            ('pass.test', 'fail.test', ['spf=pass', 'dmarc=fail (p=reject)']),
            ('soft.test', 'soft.test', ['spf=softfail', 'dmarc=none']),
            ('neutral.test', 'neutral.test', ['spf=neutral']),
            ('nowhere.test', 'nowhere.test', ['spf=none']),
            ('mx.test', 'mx.test', ['spf=pass', 'dmarc=pass']),
            ('sub.mx.test', 'mx.test', ['spf=pass', 'dmarc=fail (p=quarantine)']),
            ('loop.test', 'loop.test', ['spf=permerror']),
            ('many.test', 'many.test', ['spf=permerror']),
            ('two.test', 'two.test', ['spf=permerror']),
            ('broken.test', 'broken.test', ['spf=temperror']),
        ]
        for sender, from_domain, wanted in cases:
            with self.subTest(sender=sender, from_domain=from_domain):
                text = ('From: Ann <ann@%s>\r\nTo: demo@site.example\r\nSubject: checked\r\n\r\nbody\r\n'
                        % from_domain)
                field = self.results(self.deliver(text, sender='ann@' + sender))
                for w in wanted:
                    self.assertIn(w, field)

    def test_mail_marked_as_junk_is_filed_in_junk(self):
        """What the quarantine policy leaves in the queue: every local copy goes to the Junk box."""
        files = {'990001': 'MAIL FROM:<ann@signed.test> JUNK\r\nRCPT TO:<demo@site.example>\r\n'
                           'RCPT TO:<demo_work@site.example>\r\nDATA\r\nSubject: junk one\r\n\r\nbody\r\n.\r\n',
                 '990002': 'MAIL FROM:<ann@signed.test> JUNKY\r\nRCPT TO:<demo@site.example>\r\n'
                           'DATA\r\nSubject: kept\r\n\r\nbody\r\n.\r\n'}
        for name, text in files.items():
            with open(os.path.join(self.suite.path('mail/in'), name), 'w', newline='') as f:
                f.write(text)
        self.suite.ctl('mailrescan')
        home = self.suite.path('home/demo/mail/')

        def filed():
            self.suite.ctl('maildebatch')
            return all(os.path.exists(home + box) and marker in read(home + box)
                       for box, marker in (('Junk', b'Subject: junk one'), ('inbox', b'Subject: kept')))
        self.assertTrue(wait_for(filed, timeout=15))
        self.assertEqual(read(home + 'Junk').count(b'Subject: junk one'), 1)  # one copy for the two names of one box
        self.assertFalse(os.path.exists(home + 'work'))


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def b8(signature):
    """The first characters of a signature's b= value."""
    return re.search(r'\bb=([^;]*)', re.sub(r'\s', '', signature.split('bh=')[1])).group(1)[:8]


if __name__ == '__main__':
    unittest.main()
