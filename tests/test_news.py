"""News end to end with Python's nntplib and raw sockets: posting and
offering, debatch, the reading commands byte for byte, permissions, bad
input, expiry, and a debatch killed half way."""

import io
import os
import re
import socket
import subprocess
import time
import unittest
import warnings

from harness import VELMOR_BIN, LineClient, Suite, wait_for

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib

# A second local group beside the one --init makes, expiring after an hour.
ACTIVE = '1\tlocal.general\t0\t0\t0\t0\t9\n2\tlocal.test\t0\t0\t1\t0\t9\n'

BODY = (b'From the start of a line\r\n'
        b'.a dot line, stuffed on the wire\r\n'
        b'\r\n'
        b'last line\r\n')


def article(msgid, groups='local.general', subject='Hello\tthere', body=BODY, extra=b''):
    return (b'From: Ann Lee <ann@example.test>\r\n'
            b'Newsgroups: ' + groups.encode() + b'\r\n'
            b'Subject: ' + subject.encode() + b'\r\n'
            b'Message-ID: ' + msgid.encode() + b'\r\n' + extra +
            b'\r\n' + body)


class NewsCase(unittest.TestCase):
    config = {}

    def setUp(self):
        self.suite = Suite(config=dict(self.config))
        self.addCleanup(self.suite.cleanup)
        with open(self.suite.path('news/active'), 'w') as f:
            f.write(ACTIVE)
        self.prepare()
        self.suite.start()

    def prepare(self):
        pass

    def tearDown(self):
        if self.suite.proc is not None and self.suite.proc.poll() is None:
            self.suite.stop()

    def client(self, **kw):
        s = nntplib.NNTP('127.0.0.1', self.suite.port('nntp'), **kw)
        self.addCleanup(s.sock.close)
        return s

    def raw(self):
        r = LineClient(self.suite.port('nntp'))
        self.addCleanup(r.close)
        return r

    def debatch(self, group, high):
        """Files what waits and waits until `group` reaches `high`."""
        self.suite.ctl('newsdebatch')
        s = self.client()
        self.assertTrue(wait_for(lambda: s.group(group)[3] >= high, timeout=10), s.group(group))
        s.quit()

    def spool(self, relative):
        with open(self.suite.path('news/spool/' + relative), 'rb') as f:
            return f.read()


class RoundTrip(NewsCase):
    def test_post_debatch_and_read_back_byte_for_byte(self):
        s = self.client()
        self.assertTrue(s.getwelcome().startswith('200 '))
        self.assertEqual(s.post(io.BytesIO(article('<one@example.test>'))), '240 Article posted OK')
        s.post(io.BytesIO(article('<two@example.test>', groups='local.general,local.test', subject='Cross')))
        # The same ID again, by POST and by IHAVE, while it waits and once filed.
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, '441 Posting failed - bad or duplicate message-id'):
            s.post(io.BytesIO(article('<one@example.test>')))
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, '435 article not wanted'):
            s.ihave('<one@example.test>', io.BytesIO(article('<one@example.test>')))
        s.quit()
        self.debatch('local.general', 2)

        s = self.client()
        groups = {g.group: g for g in s.list()[1]}
        self.assertEqual((groups['local.general'].first, groups['local.general'].last, groups['local.test'].last),
                         ('1', '2', '1'))
        self.assertEqual(s.group('local.general')[:4], ('211 2 1 2 local.general group selected', 2, 1, 2))
        over = dict(s.over((1, 2))[1])
        self.assertEqual(over[1]['subject'], 'Hello there')  # the TAB became a space
        self.assertEqual(over[1]['message-id'], '<one@example.test>')
        self.assertEqual(s.xhdr('subject', '1-')[1], [('1', 'Hello there'), ('2', 'Cross')])
        # The cross-post is a stub in its second group, read as the article.
        self.assertEqual(self.spool('local/test/1'), b'XRef: local.general:2')
        s.group('local.test')
        self.assertEqual(s.article(1)[1].message_id, '<two@example.test>')
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, '435 article not wanted'):
            s.ihave('<two@example.test>', io.BytesIO(b''))
        s.quit()

        r = self.raw()
        stored = self.spool('local/general/1')
        self.assertTrue(stored.endswith(b'\r\n' + BODY.replace(b'\r\n.', b'\r\n..') + b'.\r\n'), stored)
        self.assertTrue(r.cmd('GROUP local.general').startswith('211 '))
        self.assertEqual(r.cmd('ARTICLE 1'), '220 1 <one@example.test> article retrieved - head and body follows')
        self.assertEqual(r.block(), stored)
        self.assertEqual(r.cmd('ARTICLE <one@example.test>'),
                         '220 1 <one@example.test> article retrieved - head and body follows')
        self.assertEqual(r.block(), stored)
        head, body = stored.split(b'\r\n\r\n', 1)
        self.assertEqual(r.cmd('HEAD 1'), '221 1 <one@example.test> article retrieved - head follows')
        self.assertEqual(r.block(), head + b'\r\n.\r\n')
        self.assertEqual(r.cmd('BODY 1'), '222 1 <one@example.test> article retrieved - body follows')
        self.assertEqual(r.block(), body)
        self.assertIn(b'Path: ', head)  # what the server adds
        self.assertEqual(r.cmd('STAT 2'), '223 2 <two@example.test> article retrieved - request text seperately')
        self.assertEqual(r.cmd('LAST'), '223 1 <one@example.test> article retrieved - request text seperately')
        self.assertEqual(r.cmd('LAST'), '422 No previous article in this group')
        self.assertEqual(r.cmd('XHDR Newsgroups <two@example.test>'), '221 header follows')
        self.assertEqual(r.block(), b'<two@example.test> local.general,local.test\r\n.\r\n')
        self.assertRegex(r.cmd('DATE'), r'^111 \d{14}$')
        self.assertEqual(r.cmd('QUIT')[:4], '205 ')

    def test_upstream_article_is_listed_and_local_one_is_not(self):
        s = self.client()
        s.post(io.BytesIO(article('<far@example.test>', groups='comp.lang.c')))
        s.post(io.BytesIO(article('<near@example.test>')))
        s.quit()
        rc, out = self.suite.ctl('listnq')
        self.assertEqual(rc, 0)
        self.assertIn('comp.lang.c', out)
        self.assertIn('Ann Lee', out)
        self.assertEqual(len(os.listdir(self.suite.path('news/out'))), 1)
        self.assertRegex(self.suite.ctl('status')[1], r'News:\s+1 article waiting to be sent')


class BadInput(NewsCase):
    CASES = [
        ('HEAD', '412 No newsgroup has been selected'),
        ('NEXT', '412 No newsgroup selected'),
        ('XOVER 1-10', '412 No newsgroup selected'),
        ('LISTGROUP', '412 Not currently in newsgroup'),
        ('GROUP ../x', '411 No such news group'),
        ('ARTICLE <no@such>', '430 No such article'),
        ('FROBNICATE', '500 Unknown command:10,FROBNICATE'),
        ('NEWNEWS * 990101 000000', '502 bugger off'),
        ('XPAT Subject 1- *', '500 Unknown command:'),
        ('MODE READER', '200 Hello reader, posting allowed'),
        ('MODE STREAM', '500 Unknown command'),
        ('AUTHINFO PASS x', '482 Authentication rejected'),
        ('X' * 20000, '500 Bad command - too long'),
        ('GROUP local.general', '211 0 0 0 local.general group selected'),
        ('ARTICLE 99999', '423 No article with that number'),
        ('XOVER 1-4294967295', '501 Syntax error'),
        ('XOVER 1-2147483647', '420 No matching articles in range'),
        ('IHAVE not-an-id', '435 article not wanted'),
    ]

    def test_each_command_gets_its_answer_and_the_connection_goes_on(self):
        r = self.raw()
        for command, answer in self.CASES:
            with self.subTest(command=command[:40]):
                self.assertEqual(r.cmd(command), answer)

    def test_bad_group_names_and_an_empty_post_are_refused(self):
        r = self.raw()
        for groups in ('../x', 'a.b.1', 'a..b', 'local.overview'):
            with self.subTest(groups=groups):
                self.assertEqual(r.cmd('POST')[:4], '340 ')
                r.sock.sendall(article('<g%d@example.test>' % len(groups), groups=groups) + b'.\r\n')
                self.assertEqual(r.line(), '502 Posting to %s forbidden' % groups)
        self.assertEqual(r.cmd('POST')[:4], '340 ')
        self.assertEqual(r.cmd('.'), '441 Posting failed - no newsgroup specified')
        self.assertEqual(os.listdir(self.suite.path('news/in')), [])

    def test_a_ten_megabyte_article_goes_through_whole(self):
        body = b''.join(b'line %07d of a long article, padded out to some length\r\n' % i for i in range(180000))
        s = self.client()
        s.post(io.BytesIO(article('<big@example.test>', body=body)))
        s.quit()
        self.debatch('local.general', 1)
        s = self.client()
        s.group('local.general')
        lines = s.body(1)[1].lines
        self.assertEqual(b'\r\n'.join(lines) + b'\r\n', body)


class Permissions(NewsCase):
    def prepare(self):
        subprocess.run([VELMOR_BIN, '--root', self.suite.root, '--adduser', 'ann.lee', '--password', 'right-pw',
                        '--group', '1'], check=True, capture_output=True)
        path = self.suite.path('config/groups')
        with open(path) as f:
            text = f.read()
        # Strangers read nothing until they log in; members see local.* but
        # local.test, and may not post.
        text = (text.replace('%news.nntp.read: yes', '%news.nntp.read: no', 1)
                .replace('%news.nntp.post: yes', '%news.nntp.post: no', 1))
        head, rest = text.split('#1', 1)
        rest = (rest.replace('%news.groups.read: *', '%news.groups.read: local.*,!local.test', 1)
                .replace('%news.nntp.post: yes', '%news.nntp.post: no', 1))
        with open(path, 'w') as f:
            f.write(head + '#1' + rest)
        with open(self.suite.path('news/history'), 'w') as f:
            f.write('@ 126/11/07 10:00:00\n2 1 <hidden@example.test>\n')
        os.makedirs(self.suite.path('news/spool/local/test'))
        with open(self.suite.path('news/spool/local/test/1'), 'wb') as f:
            f.write(article('<hidden@example.test>', groups='local.test') + b'.\r\n')
        with open(self.suite.path('news/active'), 'w') as f:
            f.write(ACTIVE.replace('local.test\t0\t0', 'local.test\t1\t1'))

    def test_login_and_group_rules_hold_for_every_command(self):
        r = self.raw()
        self.assertTrue(r.greeting.startswith('201 '), r.greeting)  # posting forbidden
        for command in ('GROUP local.general', 'LIST', 'ARTICLE <hidden@example.test>', 'XOVER'):
            self.assertEqual(r.cmd(command), '480 Authentication required')
        self.assertEqual(r.cmd('AUTHINFO USER ann.lee'), '381 Password required')
        self.assertEqual(r.cmd('AUTHINFO PASS wrong'), '482 Authentication rejected')
        self.assertEqual(r.cmd('AUTHINFO USER ann.lee'), '381 Password required')
        self.assertEqual(r.cmd('AUTHINFO PASS right-pw'), '281 Authentication accepted')
        self.assertEqual(r.cmd('AUTHINFO USER ann.lee'), '502 Permission denied')
        for command, answer in [('GROUP local.test', '502 Permission denied'),
                                ('LISTGROUP local.test', '502 Permission denied'),
                                ('ARTICLE <hidden@example.test>', '430 No such article'),
                                ('STAT <hidden@example.test>', '430 No such article'),
                                ('XHDR Subject <hidden@example.test>', '430 No such article'),
                                ('IHAVE <new@example.test>', '502 Permission denied'),
                                ('POST', '440 posting denied'),
                                ('GROUP local.general', '211 0 0 0 local.general group selected')]:
            with self.subTest(command=command):
                self.assertEqual(r.cmd(command), answer)
        self.assertNotIn('right-pw', self.suite.log('main'))


class Expiry(NewsCase):
    def test_tidy_expires_by_the_groups_hours(self):
        s = self.client()
        for n in (1, 2):
            s.post(io.BytesIO(article('<e%d@example.test>' % n, groups='local.test')))
        s.quit()
        self.debatch('local.test', 2)
        old = time.time() - 2 * 3600
        os.utime(self.suite.path('news/spool/local/test/1'), (old, old))
        self.suite.ctl('newstidy')
        s = self.client()
        self.assertTrue(wait_for(lambda: s.group('local.test')[2] == 2, timeout=10))
        with self.assertRaisesRegex(nntplib.NNTPTemporaryError, '423'):
            s.article(1)
        self.assertEqual(s.article(2)[1].message_id, '<e2@example.test>')
        self.assertFalse(os.path.exists(self.suite.path('news/spool/local/test/1')))


class KilledDebatch(NewsCase):
    config = {'news.debatch.batch': '1'}

    def test_each_article_is_filed_once_across_a_kill(self):
        s = self.client()
        ids = ['<k%03d@example.test>' % n for n in range(500)]
        for msgid in ids:
            s.ihave(msgid, io.BytesIO(article(msgid)))
        s.quit()
        history = self.suite.path('news/history')

        def filed():
            try:
                with open(history) as f:
                    return sum(1 for line in f if line.startswith('1 '))
            except FileNotFoundError:
                return 0
        self.suite.ctl('newsdebatch')
        self.assertTrue(wait_for(lambda: filed() >= 20, timeout=20))
        self.suite.kill()
        self.suite.start()
        self.suite.ctl('newsdebatch')
        self.assertTrue(wait_for(lambda: not os.listdir(self.suite.path('news/in')), timeout=60))
        with open(history) as f:
            lines = [l.split() for l in f if l.startswith('1 ')]
        self.assertEqual(sorted(l[2] for l in lines), ids)  # each once
        numbers = [int(l[1]) for l in lines]
        self.assertEqual(len(set(numbers)), 500)  # none given twice
        files = [n for n in os.listdir(self.suite.path('news/spool/local/general')) if n.isdigit()]
        self.assertEqual(sorted(map(int, files)), sorted(numbers))


if __name__ == '__main__':
    unittest.main()
