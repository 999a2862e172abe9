"""News with programs we did not write: INN's pullnews moving articles from
a private INN into the suite (as a feed by IHAVE and as a reader by POST)
and from the suite into INN, and slrn under tmux showing a subject and a
body."""

import io
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import warnings

import inn
from harness import Suite, wait_for

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib

PULLNEWS = os.path.join(inn.INN_BIN, 'pullnews')
# Fed to the suite by IHAVE, posted to it, sent from it to INN, read by slrn.
GROUPS = ('local.fed', 'local.posted', 'local.back', 'local.read')


def article(msgid, group, subject):
    return ('From: Ann Lee <ann@example.test>\r\nNewsgroups: %s\r\nSubject: %s\r\nMessage-ID: %s\r\n'
            'Date: Mon, 07 Dec 2026 10:00:00 +0000\r\n\r\n'
            'first line of %s\r\n.a dot line\r\n\r\nlast line\r\n' % (group, subject, msgid, msgid)).encode()


def body_of(text):
    return text.split(b'\r\n\r\n', 1)[1]


@unittest.skipUnless(inn.available() and os.path.exists(PULLNEWS), 'INN (Debian inn2) is not installed')
class PullnewsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inn = inn.Inn()
        cls.addClassCleanup(cls.inn.stop)
        cls.inn_host, cls.inn_port = cls.inn.start(groups=GROUPS)
        cls.suite = Suite()
        cls.addClassCleanup(cls.suite.cleanup)
        with open(cls.suite.path('news/active'), 'w') as f:
            f.write(''.join('%d\t%s\t0\t0\t0\t0\t9\n' % (n, g) for n, g in enumerate(GROUPS, 1)))
        cls.suite.start()

    def client(self, port=None):
        s = nntplib.NNTP('127.0.0.1', port or self.suite.port('nntp'), readermode=port is not None)
        self.addCleanup(s.sock.close)
        return s

    def pullnews(self, source, group, dest_port, *flags):
        """Moves every article of `group` from `source` to 127.0.0.1:dest_port;
        pullnews's summary."""
        marks = os.path.join(self.inn.work, 'marks-%s' % group)
        with open(marks, 'w') as f:
            f.write('%s\n %s\n' % (source, group))
        done = subprocess.run([PULLNEWS, '-c', marks, '-s', '127.0.0.1:%d' % dest_port, '-t', '0', '-w', '0'] +
                              list(flags), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode(errors='replace')

    def filed(self, group, count):
        """The suite's articles of `group` once debatch has filed `count`."""
        self.suite.ctl('newsdebatch')
        s = self.client()
        self.assertTrue(wait_for(lambda: s.group(group)[3] >= count, timeout=10), s.group(group))
        return [s.article(n)[1] for n in range(1, count + 1)]

    def test_pullnews_feeds_the_suite_by_ihave_and_by_post(self):
        sent = {}
        for group in ('local.fed', 'local.posted'):
            for n in range(3):
                msgid = '<%s.%d@inn.test>' % (group, n)
                sent[msgid] = article(msgid, group, 'Pulled %d' % n)
                self.assertEqual(self.inn.post(sent[msgid])[:3], '235')
        source = '%s:%d' % (self.inn_host, self.inn_port)
        port = self.suite.port('nntp')
        self.assertIn('3 articles were accepted', self.pullnews(source, 'local.fed', port))
        self.assertIn('3 articles were accepted', self.pullnews(source, 'local.posted', port, '-R'))
        # Offered again, all of them are refused: nothing is filed twice.
        self.assertIn('3 articles were refused', self.pullnews(source, 'local.fed', port))
        for group in ('local.fed', 'local.posted'):
            got = self.filed(group, 3)
            self.assertEqual({a.message_id: body_of(b'\r\n'.join(a.lines) + b'\r\n') for a in got},
                             {i: body_of(a) for i, a in sent.items() if group in i})

    def test_pullnews_feeds_inn_from_the_suite(self):
        s = self.client()
        posted = {}
        for n in range(2):
            msgid = '<back.%d@velmor.test>' % n
            posted[msgid] = article(msgid, 'local.back', 'Sent back %d' % n)
            s.post(io.BytesIO(posted[msgid]))
        self.filed('local.back', 2)
        out = self.pullnews('127.0.0.1:%d' % self.suite.port('nntp'), 'local.back', self.inn_port)
        self.assertIn('2 articles were accepted', out)
        r = self.client(self.inn_port)
        self.assertEqual(r.group('local.back')[1], 2)
        for msgid, text in posted.items():
            got = r.article(msgid)[1]
            self.assertEqual(body_of(b'\r\n'.join(got.lines) + b'\r\n'), body_of(text))

    @unittest.skipUnless(shutil.which('slrn') and shutil.which('tmux'), 'slrn or tmux is not installed')
    def test_slrn_under_tmux_shows_a_subject_and_a_body(self):
        s = self.client()
        s.post(io.BytesIO(article('<slrn@velmor.test>', 'local.read', 'Read by slrn')))
        self.filed('local.read', 1)
        home = tempfile.mkdtemp(prefix='velmor-slrn-')
        self.addCleanup(shutil.rmtree, home, True)
        with open(os.path.join(home, '.slrnrc'), 'w') as f:
            f.write('set hostname "example.test"\nset username "tester"\nset realname "Tester"\n')
        with open(os.path.join(home, 'newsrc'), 'w') as f:
            f.write('local.read:\n')
        sock = os.path.join(home, 'tmux.sock')
        env = {'HOME': home, 'TERM': 'xterm', 'PATH': os.environ['PATH']}

        def tmux(*args):
            return subprocess.run(['tmux', '-S', sock] + list(args), env=env, capture_output=True,
                                  timeout=10).stdout.decode(errors='replace')

        tmux('new-session', '-d', '-x', '120', '-y', '30',
             'slrn --nntp -h 127.0.0.1:%d -f %s/newsrc' % (self.suite.port('nntp'), home))
        # slrn outlives its terminal: once tmux is gone it spins on the closed
        # pane for ever, so it is killed itself before the server goes.
        pane_pid = int(tmux('display-message', '-p', '#{pane_pid}').strip() or 0)
        self.addCleanup(tmux, 'kill-server')
        def kill_slrn():
            try:
                os.kill(pane_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if pane_pid:
            self.addCleanup(kill_slrn)
        # The group list, the group's subjects, then the article itself.
        for keys, shows in ((None, 'local.read'), ('Enter', 'Read by slrn'), ('Enter', 'first line of <slrn@')):
            if keys:
                tmux('send-keys', keys)
            self.assertTrue(wait_for(lambda: shows in tmux('capture-pane', '-p'), timeout=15),
                            tmux('capture-pane', '-p'))
        self.assertIn('.a dot line', tmux('capture-pane', '-p'))


if __name__ == '__main__':
    unittest.main()
