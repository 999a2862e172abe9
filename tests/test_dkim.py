"""Mail going out signed: velmor --dkim-keygen makes a domain's keys and
prints its DNS records; messages from the site's own network leave the
outgoing queue with an RSA and an Ed25519 signature that Debian's
python3-dkim verifies against those records, and mail from strangers or for
other domains leaves unsigned."""
import base64
import json
import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import time
import unittest

from dns_server import NameServer, response, rr, test_address
from harness import Suite, VELMOR_BIN

# python3-dkim lives with Debian's own interpreter (its verifier says which).
# Each message's signatures, verified against the records: "True" or
# "False" for each, space-separated, one line per message.
VERIFIER = r'''
import base64, json, sys, dkim
records, messages = json.load(sys.stdin)
for m in messages:
    message = base64.b64decode(m)
    head = message.split(b'\r\n\r\n')[0].split(b'\r\n')
    count = len([1 for line in head if line.lower().startswith(b'dkim-signature:')])
    d = dkim.DKIM(message)
    print(' '.join(str(d.verify(idx=i, dnsfunc=lambda name, timeout=5: records[name.decode()].encode()))
                   for i in range(count)))
'''


def interpreter():
    tool = shutil.which('dkimverify')
    if not tool:
        raise unittest.SkipTest('python3-dkim is not installed')
    with open(tool) as f:
        return f.readline()[2:].strip()


def numbered(suite, folder):
    d = suite.path(folder)
    return sorted((os.path.join(d, n) for n in os.listdir(d) if n.isdigit()), key=lambda p: int(os.path.basename(p)))


def message_of(queue_file):
    """The message a queue file holds, as it goes out: after DATA, dots undone."""
    with open(queue_file, 'rb') as f:
        data = f.read().split(b'DATA\r\n', 1)[1]
    assert data.endswith(b'\r\n.\r\n')
    lines = data[:-3].split(b'\r\n')
    return b'\r\n'.join(line[1:] if line.startswith(b'.') else line for line in lines)


class OutgoingSignatures(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.python = interpreter()
        cls.suite = s = Suite(config={'mail.debatch.time': '0', 'mail.domains': 'site.example, localhost'})
        cls.addClassCleanup(s.cleanup)
        first = Suite._run([VELMOR_BIN, '--root', s.root, '--dkim-keygen', 'Site.Example'])
        again = Suite._run([VELMOR_BIN, '--root', s.root, '--dkim-keygen', 'site.example'])
        cls.records = {}
        for name, text in re.findall(r'^(\S+) IN TXT (.*)$', first, re.M):
            cls.records[name] = ''.join(re.findall(r'"([^"]*)"', text))
        cls.again = again
        s.start()

    def test_keygen_prints_the_records_and_keeps_its_keys(self):
        keys = {n: r for n, r in self.records.items() if '._domainkey.' in n}
        self.assertEqual(len(keys), 2, self.records)
        self.assertEqual(sorted(re.search(r'k=(\w+)', r).group(1) for r in keys.values()), ['ed25519', 'rsa'])
        self.assertEqual(self.records['site.example.'], 'v=spf1 mx a ~all')
        self.assertEqual(self.records['_dmarc.site.example.'], 'v=DMARC1; p=none; rua=mailto:postmaster@site.example')
        for name, record in keys.items():
            self.assertIn('"' + record[:200], self.again)  # a second run keeps the keys it made
        folder = self.suite.path('config/dkim/site.example')
        for leaf in os.listdir(folder):
            self.assertEqual(os.stat(os.path.join(folder, leaf)).st_mode & 0o777, 0o600, leaf)
        out = subprocess.run([VELMOR_BIN, '--root', self.suite.root, '--dkim-keygen', '../etc'],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        self.assertEqual((out.returncode, out.stdout.strip()),
                         (1, 'Cannot make the mail signing keys of ../etc: not a domain name'))

    def verify(self, messages):
        """The verdicts on each message's signatures, in one run of the verifier."""
        data = json.dumps([self.records, [base64.b64encode(m).decode() for m in messages]])
        r = subprocess.run([self.python, '-c', VERIFIER], input=data.encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line.split() for line in r.stdout.decode().split('\n')[:len(messages)]]

    def debatch(self, count):
        """The messages of the outgoing queue once `count` more have come, by subject."""
        before = set(numbered(self.suite, 'mail/out'))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            new = [p for p in numbered(self.suite, 'mail/out') if p not in before]
            if not numbered(self.suite, 'mail/in') and len(new) >= count:
                messages = [message_of(p) for p in new]
                return {re.search(rb'Subject: (\S+)', m).group(1).decode(): m for m in messages}
            self.suite.ctl('maildebatch')
            time.sleep(0.1)
        self.fail('the queue did not debatch')

    def test_mail_from_here_goes_out_signed_and_verifies(self):
        words = ' '.join('word%d' % n for n in range(150))  # a line of 1,100 bytes
        cases = {
            'long': ('ann@site.example', b'From: Ann <ann@site.example>\r\nTo: bob@remote.example\r\nSubject: long '
                     + words.encode() + b'\r\nX-Long: ' + b'x' * 900 + b'\r\n\r\n'
                     b'Gr\xc3\xbc\xc3\x9fe, 8 bit\r\n.\r\n..two dots\r\n.trailing  \t\r\n\r\n\r\n', ['True', 'True']),
            'empty': ('ann@site.example', b'From: ann@site.example\r\nSubject: empty\r\n\r\n', ['True', 'True']),
            'far': ('x@far.example', b'From: x@far.example\r\nSubject: far\r\n\r\nbody\r\n', []),
            'nokeys': ('ann@site.example', b'From: ann@localhost\r\nSubject: nokeys\r\n\r\nbody\r\n', []),
        }
        with smtplib.SMTP('127.0.0.1', self.suite.port('smtp'), timeout=20) as c:
            for sender, message, _ in cases.values():
                c.sendmail(sender, ['bob@remote.example'], message)
        out = self.debatch(len(cases))
        names = sorted(cases)
        # Each as it went out, then with its subject changed.
        verdicts = self.verify([out[n] for n in names] + [out[n].replace(b'Subject:', b'Subject: Re:', 1)
                                                          for n in names])
        for n, got, changed in zip(names, verdicts, verdicts[len(names):]):
            with self.subTest(message=n):
                want = cases[n][2]
                self.assertEqual(got, want)
                self.assertEqual(changed, ['False'] * len(want))
                self.assertTrue(out[n].endswith(cases[n][1].split(b'\r\n\r\n', 1)[1]))

    def test_only_mail_the_site_sent_is_signed(self):
        # Queue files as a forward of a stranger's mail and as the suite's own
        # notices leave them: the newest Received line says who handed it in.
        files = {
            'stranger': ('Received: from 203.0.113.9\r\n\tby here with SMTP; Mon, 7 Dec 2026 10:00:00 +0000\r\n', []),
            'user': ('Received: from 203.0.113.9 (authenticated as ann)\r\n\tby here with ESMTPA\r\n', ['True', 'True']),
            'forward': ('X-Forwarded: yes\r\nReceived: from 127.0.0.1\r\n\tby here with SMTP\r\n', ['True', 'True']),
            'notice': ('', ['True', 'True']),
        }
        for n, (name, (top, _)) in enumerate(files.items()):
            with open(os.path.join(self.suite.path('mail/in'), str(900 + n)), 'w', newline='') as f:
                f.write('MAIL FROM:<ann@site.example>\r\nRCPT TO:<bob@remote.example>\r\nDATA\r\n' + top +
                        'From: ann@site.example\r\nSubject: %s\r\n\r\nbody\r\n.\r\n' % name)
        self.suite.ctl('mailrescan')
        out = self.debatch(len(files))
        names = sorted(files)
        self.assertEqual(dict(zip(names, self.verify([out[n] for n in names]))),
                         {n: want for n, (_, want) in files.items()})

    def test_signatures_verify_with_opendkim(self):
        """Debian's libopendkim asks the name server of resolv.conf: in a mount namespace of its own that
        file names a name server of this test serving the printed records."""
        tool = shutil.which('opendkim-testmsg') or '/usr/sbin/opendkim-testmsg'
        if not os.path.exists(tool) or not shutil.which('unshare'):
            self.skipTest('opendkim-tools (or unshare) is not installed')
        records = {n.rstrip('.').lower(): r for n, r in self.records.items()}

        def answer(query):
            text = records.get(query.name.lower())
            if query.type != 16 or text is None:
                return [(response(query, rcode=3), None)]
            return [(response(query, [rr(query.name, 16, text, ttl=0)]), None)]
        ns = NameServer(test_address(7), answer)
        self.addCleanup(ns.close)
        folder = tempfile.mkdtemp(prefix='velmor-opendkim-')
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, 'resolv.conf'), 'w') as f:
            f.write('nameserver %s\noptions timeout:2 attempts:2\n' % test_address(7))
        body = b'Gr\xc3\xbc\xc3\x9fe, 8 bit\r\n.\r\n..two dots\r\n.trailing  \t\r\n\r\n'
        with smtplib.SMTP('127.0.0.1', self.suite.port('smtp'), timeout=20) as c:
            c.sendmail('ann@site.example', ['bob@remote.example'],
                       b'From: Ann <ann@site.example>\r\nTo: bob@remote.example\r\nSubject: opendkim '
                       + b'word ' * 200 + b'\r\n\r\n' + body)
        signed = self.debatch(1)['opendkim']

        def verdict(message):
            r = subprocess.run(['unshare', '-rm', 'sh', '-c', 'mount --bind "$0" /etc/resolv.conf && exec "$1"',
                                os.path.join(folder, 'resolv.conf'), tool], input=message,
                               capture_output=True, timeout=60)
            return r.returncode, r.stderr.decode(errors='replace').strip()

        head, rest = signed.split(b'\r\n\r\n', 1)
        fields = re.split(rb'\r\n(?![ \t])', head)
        signatures = [f for f in fields if f.lower().startswith(b'dkim-signature:')]
        self.assertEqual(len(signatures), 2)
        for kept in signatures:
            alone = b'\r\n'.join(f for f in fields if f not in signatures or f == kept) + b'\r\n\r\n' + rest
            with self.subTest(signature=re.search(rb'a=([\w-]+)', kept).group(1).decode()):
                self.assertEqual(verdict(alone), (0, ''))
                self.assertNotEqual(verdict(alone.replace(b'8 bit', b'8 bits'))[0], 0)


if __name__ == '__main__':
    unittest.main()
