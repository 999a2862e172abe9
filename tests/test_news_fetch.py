"""The news fetch client end to end: against a private INN (innd and
nnrpd, with logins through ckpasswd) for the whole round trip, and against
an NNTP upstream written here,
for what real servers will not do on request: stalls and drops half way
through an article, refused posts, malformed and cross-listed IDs, an
article that is not the one asked for, a 5 MB article through a 16 KB
buffer, and a login that must wait for 381. Each case checks what is
queued and filed, the fetch list's marks, the outgoing queue and the
report mail."""

import os
import re
import select
import stat
import threading
import unittest
import warnings

from dns_server import NameServer, response, test_address
from harness import FakeServer, Suite, wait_for as wait_briefly

try:
    import inn
except ImportError:  # the private INN comes with the news server's tests
    inn = None

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib
nntplib._MAXLINE = 1 << 20  # the big article's long line is read back whole

GROUPS = ('up.one', 'up.two')
ACTIVE = '1\tlocal.general\t0\t0\t0\t0\t9\n2\tup.one\t0\t0\t0\t0\t1\n3\tup.two\t0\t0\t0\t0\t1\n'


def wait_for(predicate, timeout=30.0):
    return wait_briefly(predicate, timeout=timeout)


def article(msgid, group='up.one', body=b'Hello\r\n.dotted line\r\n'):
    return (b'From: Ann <ann@far.example>\r\nNewsgroups: ' + group.encode() +
            b'\r\nSubject: about ' + msgid.encode() + b'\r\nMessage-ID: ' + msgid.encode() +
            b'\r\n\r\n' + body)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def stuffed(text):
    lines = text.split(b'\r\n')
    if lines[-1] == b'':
        lines.pop()
    return b''.join((b'.' + l if l.startswith(b'.') else l) + b'\r\n' for l in lines) + b'.\r\n'


class Lines:
    """Command lines off a socket, knowing what has arrived unread."""

    def __init__(self, conn):
        self.conn, self.buf = conn, b''

    def line(self):
        while b'\n' not in self.buf:
            data = self.conn.recv(65536)
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b'\n', 1)
        return line + b'\n'

    def waiting(self):
        return bool(self.buf) or bool(select.select([self.conn], [], [], 0)[0])

    def rest(self):
        while self.conn.recv(65536):
            pass


class Upstream(FakeServer):
    """An NNTP server for one test. `groups` maps a name to [(number, id,
    article bytes, how)]; how is 'ok', 'stall' (half the article, then
    silence) or 'close' (half, then the connection is cut). `listed` adds
    raw XHDR lines to the listing from a number. With
    `login`, AUTHINFO is required, and a PASS that arrives before 381 was
    sent is refused. `post_reply` answers POST, `posted_reply` the article.
    `commands` keeps every command line."""

    def __init__(self):
        self.groups = {g: [] for g in GROUPS}
        self.listed = {}
        self.login = None
        self.post_reply = b'340 send it'
        self.posted_reply = b'240 thanks'
        self.posted = []
        self.commands = []
        self.new_groups = [b'up.brand.new 5 1 y']
        self.lock = threading.Lock()
        super().__init__()

    def session(self, conn):
        reader = Lines(conn)
        conn.sendall(b'200 upstream ready\r\n')
        authed = self.login is None
        user_seen = False
        group = None
        while True:
            line = reader.line()
            if not line:
                return
            command = line.rstrip(b'\r\n').decode('latin-1')
            with self.lock:
                self.commands.append(command)
            verb, _, arg = command.partition(' ')
            verb = verb.upper()
            if verb == 'AUTHINFO':
                kind, _, value = arg.partition(' ')
                if kind.upper() == 'USER':
                    # Anything already behind USER is a PASS sent before 381.
                    user_seen = not reader.waiting()
                    conn.sendall(b'381 more\r\n' if value == self.login[0] else b'481 no\r\n')
                elif user_seen and value == self.login[1]:
                    authed = True
                    conn.sendall(b'281 ok\r\n')
                else:
                    conn.sendall(b'482 out of sequence\r\n')
                continue
            if not authed and verb != 'QUIT':
                conn.sendall(b'480 login first\r\n')
                continue
            if verb == 'LIST':
                conn.sendall(b'215 list\r\n' + b''.join(b'%s 9 1 y\r\n' % g.encode() for g in self.groups) + b'.\r\n')
            elif verb == 'DATE':
                conn.sendall(b'111 20261106120005\r\n')
            elif verb == 'NEWGROUPS':
                conn.sendall(b'231 new\r\n' + b''.join(l + b'\r\n' for l in self.new_groups) + b'.\r\n')
            elif verb == 'GROUP':
                group = self.groups.get(arg)
                if group is None:
                    conn.sendall(b'411 no such group\r\n')
                else:
                    numbers = [a[0] for a in group] or [0]
                    conn.sendall(b'211 %d %d %d %s\r\n' % (len(group), min(numbers), max(numbers), arg.encode()))
            elif verb == 'NEWNEWS':
                names = arg.split()[0].split(',')
                ids = [a[1].encode() for g in names for a in self.groups.get(g, [])]
                conn.sendall(b'230 new ids\r\n' + b''.join(i + b'\r\n' for i in ids) + b'.\r\n')
            elif verb == 'XHDR':
                start = int(arg.split()[1].rstrip('-'))
                lines = [b'%d %s' % (n, i.encode()) for n, i, _, _ in group if n >= start]
                lines += self.listed.get(start, [])
                conn.sendall(b'221 ids\r\n' + b''.join(l + b'\r\n' for l in lines) + b'.\r\n')
            elif verb == 'ARTICLE':
                found = [a for g in self.groups.values() for a in g if a[1] == arg]
                if not found:
                    conn.sendall(b'430 no such article\r\n')
                    continue
                n, msgid, text, how = found[0]
                data = stuffed(text)
                head = b'220 %d %s\r\n' % (n, msgid.encode())
                if how in ('stall', 'close'):
                    conn.sendall(head + data[:len(data) // 2])
                    if how == 'stall':
                        reader.rest()  # silence until the client hangs up
                    return
                conn.sendall(head + data)
            elif verb == 'POST':
                conn.sendall(self.post_reply + b'\r\n')
                if self.post_reply.startswith(b'340'):
                    text = b''
                    while not text.endswith(b'\r\n.\r\n'):
                        more = reader.line()
                        if not more:
                            return
                        text += more
                    self.posted.append(text)
                    conn.sendall(self.posted_reply + b'\r\n')
            elif verb == 'QUIT':
                conn.sendall(b'205 bye\r\n')
                return
            else:
                conn.sendall(b'500 what\r\n')

    def requested(self):
        with self.lock:
            return [c.split(' ', 1)[1] for c in self.commands if c.startswith('ARTICLE ')]


class FetchTest(unittest.TestCase):
    """One suite for the file; each test points the clients file at an
    upstream of its own with a working folder of its own."""

    @classmethod
    def setUpClass(cls):
        cls.names = NameServer(test_address(50), lambda q: [(response(q, rcode=3), None)])
        cls.suite = Suite(config={
            'dns.servers': cls.names.address, 'dns.timeout': '1', 'dns.retries': '1',
            'news.file.clients': 'news/clients', 'news.client.batch': '3', 'news.client.batch.size': '64',
            'news.debatch.call': '0', 'nntp.sock.timeout': '3', 'sock.buffer': '16384',
            'mail.debatch.time': '0', 'server.name': 'site.example', 'mail.domains': 'site.example',
            'admin.email': 'postmaster@site.example'})
        with open(cls.suite.path('news/active'), 'w') as f:
            f.write(ACTIVE)
        cls.suite.start()
        assert wait_for(lambda: cls.status() & 0x10000), cls.suite.log('main')

    @classmethod
    def tearDownClass(cls):
        cls.suite.cleanup()
        cls.names.close()

    @classmethod
    def status(cls):
        rc, out = cls.suite.ctl('status', raw=True)
        return int(out.split('\n')[0][3:]) if rc == 0 else 0

    def upstream(self, name, last_run='126/10/06 12:00.00', login='', flags=0):
        up = Upstream()
        self.addCleanup(up.close)
        self.dir = 'news/up-' + name
        with open(self.suite.path('news/clients'), 'w') as f:
            f.write('# the upstreams\n%s127.0.0.1;%d %d 0 0 0 %s %s\n' % (login, up.port, flags, last_run, self.dir))
        return up

    def fetch(self):
        """newskick, then waits until the run is over (its batches committed)."""
        runs = self.suite.log('main').count('News fetch run over')
        rc, out = self.suite.ctl('newskick')
        self.assertEqual(rc, 0, out)
        self.assertTrue(wait_for(lambda: self.suite.log('main').count('News fetch run over') > runs),
                        self.suite.log('main'))

    def marks(self):
        with open(self.suite.path(self.dir + '/fetchlist')) as f:
            return dict((l.split('\t')[0], int(l.split('\t')[1])) for l in f if '\t' in l)

    def queued(self, folder='news/in'):
        d = self.suite.path(folder)
        return sorted(os.path.join(d, n) for n in os.listdir(d) if n.isdigit())

    def filed(self, msgid):
        """The article as the suite serves it, once debatched (None if not)."""
        with nntplib.NNTP('127.0.0.1', self.suite.port('nntp'), timeout=10) as s:
            try:
                return b'\r\n'.join(s.article(msgid)[1].lines) + b'\r\n'
            except nntplib.NNTPTemporaryError:
                return None

    def debatched(self, *ids):
        self.suite.ctl('newsdebatch')
        return wait_for(lambda: not self.queued() and all(self.filed(i) for i in ids))

    def test_run_with_login_lists_ids_posts_and_marks(self):
        up = self.upstream('full', login='reader:p@ss:w@')
        up.login = ('reader', 'p@ss:w')
        arts = [(n, '<a%d@far.example>' % n, article('<a%d@far.example>' % n), 'ok') for n in range(1, 6)]
        # Number 9 is an impostor: its Message-ID is not the one listed.
        up.groups['up.one'] = arts[:4] + [(9, '<other-9@far.example>', article('<x9@far.example>'), 'ok')]
        cross = (7, '<a1@far.example>', arts[0][2], 'ok')  # listed again by the second group
        up.groups['up.two'] = [cross, (8, arts[4][1], arts[4][2], 'ok')]
        up.listed[1] = [b'5 <bad id@far.example>', b'6 (none)', b'7 <ARTICLE x>\rQUIT']
        # A local posting to a group from upstream waits in the outgoing queue.
        with nntplib.NNTP('127.0.0.1', self.suite.port('nntp'), timeout=10) as s:
            s.post(article('<mine@site.example>', group='up.one').replace(b'\r\n', b'\n'))
        self.assertTrue(wait_for(lambda: self.queued('news/out')))
        up.posted_reply = b'441 posting failed'
        self.suite.ctl('log newsfetch')
        self.fetch()
        self.suite.ctl('nolog newsfetch')
        log = self.suite.log('main')
        self.assertIn('AUTHINFO PASS *****', log)
        self.assertNotIn('p@ss:w', log)
        commands = up.commands
        # USER, then PASS only after 381 (the upstream refuses an early one).
        self.assertEqual([c.split()[1] for c in commands if c.startswith('AUTHINFO')], ['USER', 'PASS'])
        self.assertIn('NEWGROUPS 20261106 120000 GMT', commands)
        self.assertLess(commands.index('POST'), commands.index('GROUP up.one'))
        # Each ID once; malformed ones never reach a command; the impostor is asked for but not filed.
        self.assertEqual(sorted(up.requested()), sorted([a[1] for a in arts] + ['<other-9@far.example>']))
        self.assertFalse([c for c in commands if 'bad' in c or '(none)' in c or c.startswith('QUIT') and c != 'QUIT'])
        self.assertEqual(self.marks(), {'up.one': 9, 'up.two': 8})
        self.assertTrue(self.debatched(*[a[1] for a in arts]))
        for n, msgid, text, _ in arts:
            self.assertEqual(self.filed(msgid), text, msgid)
        self.assertIsNone(self.filed('<x9@far.example>'))
        self.assertIsNone(self.filed('<other-9@far.example>'))
        with open(self.suite.path(self.dir + '/groups')) as f:
            self.assertEqual(f.read(), 'up.one 9 1 y\nup.two 9 1 y\n')
        with open(self.suite.path(self.dir + '/new')) as f:
            self.assertRegex(f.read(), r'^@ \d\d/\d\d/\d\d \d\d:\d\d:\d\d\nup.brand.new 5 1 y\n$')
        # The server's DATE became last_run; the file holds a password: 0600.
        clients = self.suite.path('news/clients')
        with open(clients) as f:
            self.assertIn('reader:p@ss:w@127.0.0.1;%d\t0\t0\t0\t0\t126/10/06 12:00.05\t%s\n' % (up.port, self.dir),
                          f.read())
        self.assertEqual(stat.S_IMODE(os.stat(clients).st_mode), 0o600)
        # The refused article went to the administrator, and left the queue.
        self.assertEqual(len(up.posted), 1)
        self.assertTrue(wait_for(lambda: not self.queued('news/out')))
        reports = [read(p) for p in self.queued('mail/in')]
        report = [r for r in reports if b'Subject: News posting failure' in r]
        self.assertEqual(len(report), 1, reports)
        self.assertIn(b'RCPT TO:<postmaster@site.example>', report[0])
        self.assertIn(b'The remote server said:\r\n441 posting failed\r\n', report[0])
        self.assertIn(b'Message-ID: <mine@site.example>', report[0])
        # A second run asks for nothing.
        del up.commands[:]
        self.fetch()
        self.assertEqual(up.requested(), [])
        self.assertNotIn('LIST', up.commands)

    def test_refused_post_stays_queued(self):
        up = self.upstream('refused')
        with nntplib.NNTP('127.0.0.1', self.suite.port('nntp'), timeout=10) as s:
            s.post(article('<wait@site.example>', group='up.two').replace(b'\r\n', b'\n'))
        self.assertTrue(wait_for(lambda: self.queued('news/out')))
        for reply in (b'440 posting not allowed', b'480 login first'):
            up.post_reply = reply
            self.fetch()
            self.assertEqual(up.commands.count('POST'), 1)
            self.assertEqual(len(self.queued('news/out')), 1)
            del up.commands[:]
        up.post_reply = b'340 go ahead'
        self.fetch()
        self.assertIn(b'Message-ID: <wait@site.example>', up.posted[0])
        self.assertTrue(wait_for(lambda: not self.queued('news/out')))

    def test_cut_runs_keep_their_marks(self):
        for how in ('stall', 'close'):
            with self.subTest(how=how):
                up = self.upstream(how)
                ids = ['<%s%d@far.example>' % (how, n) for n in range(1, 6)]
                up.groups['up.one'] = [(n, i, article(i), 'ok') for n, i in enumerate(ids, 1)]
                up.groups['up.one'][3] = up.groups['up.one'][3][:3] + (how,)
                self.fetch()
                self.assertEqual(self.marks(), {'up.one': 0, 'up.two': 0})
                # The whole articles before the cut are queued whole, nothing of the cut one.
                self.assertTrue(self.debatched(*ids[:3]))
                self.assertIsNone(self.filed(ids[3]))
                # The next run asks again and gets the rest.
                up.groups['up.one'][3] = up.groups['up.one'][3][:3] + ('ok',)
                del up.commands[:]
                self.fetch()
                self.assertEqual(sorted(up.requested()), sorted(ids[3:]))
                self.assertEqual(self.marks(), {'up.one': 5, 'up.two': 0})
                self.assertTrue(self.debatched(*ids))

    def test_newnews_asks_for_the_groups_at_once(self):
        up = self.upstream('newnews', flags=16)
        ids = ['<nn%d@far.example>' % n for n in range(1, 4)]
        up.groups['up.one'] = [(1, ids[0], article(ids[0]), 'ok')]
        up.groups['up.two'] = [(n, i, article(i, group='up.two'), 'ok') for n, i in enumerate(ids[1:], 1)]
        self.fetch()
        self.assertIn('NEWNEWS up.one,up.two 20261106 120000 GMT', up.commands)
        self.assertFalse([c for c in up.commands if c.startswith(('GROUP', 'XHDR'))])
        self.assertEqual(sorted(up.requested()), ids)
        self.assertTrue(self.debatched(*ids))

    def test_five_megabyte_article_through_a_small_buffer(self):
        up = self.upstream('big', last_run='00/00/00 00:00.00')
        body = b''.join(b'%07d %s\r\n' % (i, b'x' * 70) for i in range(70000))
        body += b'y' * 40000 + b'\r\n.a long line ended\r\n'  # a line over twice the buffer
        big = article('<big@far.example>', body=body)
        up.groups['up.two'] = [(1, '<big@far.example>', big, 'ok')]
        self.fetch()
        self.assertNotIn('NEWGROUPS', ' '.join(up.commands))  # never run before: nothing to ask since
        self.assertEqual(self.marks(), {'up.one': 0, 'up.two': 1})
        self.assertTrue(self.debatched('<big@far.example>'))
        self.assertEqual(self.filed('<big@far.example>'), big)


@unittest.skipUnless(inn and inn.available(), 'innd is not installed or cannot run here')
class InnUpstreamTest(unittest.TestCase):
    def test_fetch_from_inn_and_post_to_it(self):
        server = inn.Inn()
        self.addCleanup(server.stop)
        host, port = server.start(groups=['inn.one', 'inn.two'], users={'ann': 'secret'})
        ids = ['<inn%d@far.example>' % n for n in range(50)]
        for n, msgid in enumerate(ids):
            reply = server.post(article(msgid, group=GROUPS[n % 2].replace('up.', 'inn.')))
            self.assertTrue(reply.startswith('235'), reply)
        names = NameServer(test_address(51), lambda q: [(response(q, rcode=3), None)])
        self.addCleanup(names.close)
        suite = Suite(config={'dns.servers': names.address, 'dns.timeout': '1', 'dns.retries': '1',
                              'news.file.clients': 'news/clients', 'news.debatch.call': '0'})
        self.addCleanup(suite.cleanup)
        with open(suite.path('news/active'), 'w') as f:
            f.write('1\tlocal.general\t0\t0\t0\t0\t9\n2\tinn.one\t0\t0\t0\t0\t1\n3\tinn.two\t0\t0\t0\t0\t1\n')
        with open(suite.path('news/clients'), 'w') as f:
            f.write('ann:secret@%s;%d 0 0 0 0 00/00/00 00:00.00 news/inn\n' % (host, port))
        suite.start()
        self.assertTrue(wait_for(lambda: int(suite.ctl('status', raw=True)[1].split('\n')[0][3:]) & 0x10000))
        with nntplib.NNTP('127.0.0.1', suite.port('nntp'), timeout=10) as s:
            s.post(article('<up@site.example>', group='inn.two').replace(b'\r\n', b'\n'))

        def run():
            before = suite.log('main').count('News fetch run over')
            suite.ctl('newskick')
            self.assertTrue(wait_for(lambda: suite.log('main').count('News fetch run over') > before),
                            suite.log('main'))
            return int(re.findall(r'News fetch run over: [^,]*, (\d+) articles fetched', suite.log('main'))[-1])

        self.assertEqual(run(), 50)
        suite.ctl('newsdebatch')
        with nntplib.NNTP(host, port, user='ann', password='secret', readermode=True, timeout=10) as upstream, \
                nntplib.NNTP('127.0.0.1', suite.port('nntp'), timeout=10) as here:
            self.assertTrue(wait_for(lambda: self.has(here, ids[-1])))
            for msgid in ids:
                self.assertEqual(here.article(msgid)[1].lines, upstream.article(msgid)[1].lines, msgid)
            # The local posting went up, and nothing came back down for it.
            self.assertIn(b'Subject: about <up@site.example>', upstream.article('<up@site.example>')[1].lines)
        self.assertEqual(run(), 0)

    @staticmethod
    def has(session, msgid):
        try:
            session.stat(msgid)
            return True
        except nntplib.NNTPTemporaryError:
            return False


if __name__ == '__main__':
    unittest.main()
