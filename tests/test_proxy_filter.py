"""The proxy run by its site, end to end: the default group's URL lists and
banned phrases (files on the disk that the tests rewrite between
requests), and cache requests crawling a fixture site. Origins of the
test's own count what reaches them: browsers reach them on loopback, cache
requests (which never go to this machine's loopback addresses) on two
public addresses of a network namespace's link."""

import http.client
import os
import re
import socket
import threading
import unittest
import urllib.error
import urllib.request

from dns_server import NameServer, response, test_address
import browser
import netns
from harness import VELMOR_BIN, FakeServer, Suite, wait_for

PASSWORD = 'proxy-pages-1'

PHRASE = b'Banned Words'
NOTE = 'Filtered by the site'
PAGES = {
    '/clean.html': (b'text/html', b'<p>nothing to see</p>'),
    '/first.html': (b'text/html', b'<p>some banned words here</p>'),
    # The phrase lies far beyond the first piece the proxy reads.
    '/later.html': (b'text/html', b'<p>' + b'x' * 300000 + PHRASE + b'</p>'),
    '/plain.txt': (b'text/plain', b'banned words, but no page'),
    '/stored.html': (b'text/html', b'<p>stored banned words</p>'),
}


# A site of linked pages, served under any first folder (/s1/, /s2/ ...);
# {B} is the other host. Relative links only, so each copy is a site alone.
SITE = {
    'index.html': '<a href="a.html">a</a> <A HREF="sub/b.html">b</A> <a href="http://{B}/other.html">o</a>'
                  '<a href="redirect.html">r</a> <a href="private.html">p</a> <img src="img/logo.gif">',
    'a.html': '<a href="sub/c.html">c</a> <a href="index.html#top">i</a> <img src="img/logo.gif">',
    'sub/b.html': '<base href="../base/"><a href="d.html">d</a> <a href="../a.html">a</a>',
    'sub/c.html': '<a href="deep.html">too deep</a> <img src="c.gif">',
    'base/d.html': '<a href="never.html">too deep</a>',
}
# Links a stranger's page may carry to this machine's own services, and one
# to a page the URL lists block ({L}: a loopback origin, {Z}: 0.0.0.0).
GUARD = ('<a href="http://{L}/leak.html">l</a> <img src="http://{Z}/leak0.gif"> <a href="blocked.html">b</a>'
         '<a href="fine.html">f</a>')
OTHER = {'/other.html': '<a href="other2.html">2</a>', '/other2.html': 'two', '/moved.html': 'moved'}
ROBOTS = b'User-agent: *\nDisallow: /s1/private.html\nDisallow: /s2/private.html\n'


def read(path):
    with open(path) as f:
        return f.read()


class Origin(FakeServer):
    """Counts requests by path and remembers those that carried
    If-Modified-Since (answered 304)."""

    def __init__(self, other=None):
        self.hits = {}
        self.revalidated = set()
        self.other = other
        self.host = None  # the public address cache requests reach it on
        self.encodings = {}  # path: the Accept-Encoding it was asked with
        self.release = threading.Event()  # lets /hold pages answer
        self.lock = threading.Lock()
        super().__init__(('0.0.0.0', 0))

    def count(self, path):
        with self.lock:
            return self.hits.get(path, 0)

    def fetched(self, prefix=''):
        with self.lock:
            return {p: n for p, n in self.hits.items() if p.startswith(prefix)}

    def answer(self, path):
        if path in PAGES:
            return PAGES[path]
        if path == '/robots.txt' and self.other:
            return b'text/plain', ROBOTS
        if self.other is None:
            if path in OTHER:
                return b'text/html', OTHER[path].encode()
            return None
        rest = path.split('/', 2)[-1]
        if rest in SITE:
            return b'text/html', SITE[rest].replace('{B}', '%s:%d' % (self.other.host, self.other.port)).encode()
        if rest == 'guard.html':
            return b'text/html', GUARD.replace('{L}', '127.0.0.2:%d' % self.port).replace(
                '{Z}', '0.0.0.0:%d' % self.port).encode()
        if rest.endswith('.gif'):
            return b'image/gif', b'GIF89a' + path.encode()
        return b'text/html', b'<p>page ' + path.encode() + b'</p>'

    def session(self, conn):
        data = b''
        while b'\r\n\r\n' not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        path = data.split(b' ')[1].decode('latin-1')
        if path.startswith('http://'):
            path = '/' + path.split('/', 3)[3]
        with self.lock:
            self.hits[path] = self.hits.get(path, 0) + 1
            found = re.search(rb'\r\naccept-encoding: *([^\r]*)', data, re.I)
            self.encodings[path] = found.group(1).decode() if found else None
        if path.startswith('/hold'):
            self.release.wait(10)
        if path == '/chunked.html':  # the phrase cut by the chunks' framing
            half = len(PHRASE) // 2
            conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n'
                         b'%x\r\n<p>%s\r\n%x\r\n%s</p>\r\n0\r\n\r\n'
                         % (3 + half, PHRASE[:half], len(PHRASE) - half + 4, PHRASE[half:]))
            return
        if path.endswith('redirect.html'):
            conn.sendall(b'HTTP/1.0 302 Found\r\nLocation: http://%s:%d/moved.html\r\n'
                         b'Content-Length: 0\r\n\r\n' % (self.other.host.encode(), self.other.port))
            return
        if b'\r\nif-modified-since:' in data.lower():
            with self.lock:
                self.revalidated.add(path)
            conn.sendall(b'HTTP/1.0 304 Not Modified\r\n\r\n')
            return
        found = self.answer(path)
        if found is None:
            conn.sendall(b'HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n')
            return
        kind, body = found
        conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n'
                     b'Last-Modified: Mon, 07 Dec 2026 10:00:00 GMT\r\nConnection: close\r\n\r\n'
                     % (kind, len(body)) + body)


class ProxyFilter(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.other = Origin()
        cls.origin = Origin(cls.other)
        try:
            cls.peer = netns.PublicPeer(extra=True).__enter__()
            cls.origin.host, cls.other.host = cls.peer.host_ip, cls.peer.extra_ip
        except unittest.SkipTest as why:
            cls.peer, cls.no_peer = None, str(why)
        # Any answer from a name server proves the link up, which cache requests wait for.
        cls.ns_address = test_address(1)
        cls.ns = NameServer(cls.ns_address, lambda query: [(response(query, rcode=3), None)])
        cls.suite = Suite(config={'proxy.http.sock.enabled': 'yes', 'proxy.content_filter': NOTE,
                                  'dns.servers': cls.ns_address, 'proxy.cache.request': 'proxy/requests',
                                  'proxy.cache.index.save': '1'})
        lists = cls.suite.path('lists')
        os.makedirs(lists)
        cls.allow, cls.block, cls.phrases = (os.path.join(lists, n) for n in ('allow', 'block', 'phrases'))
        for path in (cls.allow, cls.block, cls.phrases):
            open(path, 'w').close()
        groups = cls.suite.path('config/groups')
        with open(groups) as f:
            text = f.read()
        options = '%%proxy.url_allow.file: %s\n%%proxy.url_block.file: %s\n%%proxy.filter: %s\n' % (
            cls.allow, cls.block, cls.phrases)
        # Everyone filters and may look at the proxy pages; only administrators (group 1) change things.
        text = text.replace('%proxy.dynamic.access: yes', '%proxy.dynamic.access: no', 1)
        with open(groups, 'w') as f:
            f.write(text.replace('#0\n', '#0\n' + options, 1))
        for user, group in (('boss', '1'), ('guest', '0')):
            Suite._run([VELMOR_BIN, '--root', cls.suite.root, '--adduser', user, '--password', PASSWORD,
                        '--group', group])
        cls.suite.start()
        cls.proxy = ('127.0.0.1', cls.suite.port('proxy.http'))
        cls.opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': 'http://%s:%d' % cls.proxy}))

    @classmethod
    def tearDownClass(cls):
        cls.suite.cleanup()
        if cls.peer:
            cls.peer.close()
        cls.origin.close()
        cls.other.close()
        cls.ns.close()

    def setUp(self):
        self.write(self.allow, '')
        self.write(self.block, '')
        self.write(self.phrases, '')

    @staticmethod
    def write(path, text):
        with open(path, 'w') as f:
            f.write(text)

    def url(self, path):
        return 'http://127.0.0.2:%d%s' % (self.origin.port, path)

    def site(self, path):
        """The origin's URL on its public address, for cache requests."""
        if not self.peer:
            self.skipTest(self.no_peer)
        return 'http://%s:%d%s' % (self.origin.host, self.origin.port, path)

    def fetch(self, path):
        """(status, body) through the proxy; a path is the loopback origin's."""
        try:
            with self.opener.open(path if '://' in path else self.url(path), timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def raw(self, path):
        """Everything the proxy sends for one request, up to its close."""
        with socket.create_connection(self.proxy, timeout=10) as s:
            s.sendall(b'GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' % self.url(path).encode())
            got = b''
            while chunk := s.recv(65536):
                got += chunk
            return got

    def test_url_lists(self):
        table = [  # allow list, block list, path, status
            ('', '', '/a', 200),
            ('', '*\n', '/a', 403),
            ('*\n', '*\n', '/a', 200),                    # allow "*" wins over block
            ('', '|comment\n\nADS\n', '/x/ads/1', 403),   # substring, case ignored, comments skipped
            ('', 'ads\n', '/news', 200),
            ('news\n', '*\n', '/news/1', 200),
            ('news\n', '*\n', '/sport', 403),
        ]
        for allow, block, path, status in table:
            self.write(self.allow, allow)
            self.write(self.block, block)
            self.assertEqual(self.fetch(path)[0], status, (allow, block, path))
        self.assertIn('[  URL  ]  -> %s' % self.url('/sport'), self.suite.log('filter'))

    def test_oversized_list_is_kept_and_ignored(self):
        text = '*\n' + ('|' + 'x' * 99 + '\n') * 15000  # 1.5 MB
        self.write(self.block, text)
        self.assertEqual(self.fetch('/big-list')[0], 200)
        self.assertEqual(os.path.getsize(self.block), len(text))
        self.assertIn('Proxy filter file (%s) was too large' % self.block, self.suite.log('errors'))

    def test_banned_phrases(self):
        self.write(self.phrases, '|words no page may carry\n' + PHRASE.decode() + '\n')
        self.assertEqual(self.fetch('/clean.html'), (200, PAGES['/clean.html'][1]))
        self.assertEqual(self.fetch('/plain.txt'), (200, PAGES['/plain.txt'][1]))
        status, body = self.fetch('/first.html')
        self.assertEqual(status, 403)
        self.assertNotIn(b'banned', body)
        # In a later piece: the browser has the page's start, then the note, then the close.
        got = self.raw('/later.html')
        self.assertTrue(got.startswith(b'HTTP/1.1 200 OK\r\n'), got[:100])
        self.assertTrue(got.endswith(NOTE.encode()), got[-100:])
        self.assertNotIn(PHRASE, got)
        log = self.suite.log('filter')
        for path in ('/first.html', '/later.html'):
            self.assertIn('[Content] Unknown -> %s' % self.url(path), log)
        # Each page joined the block list (its comment kept): asked again, it never reaches the origin.
        self.assertTrue(wait_for(lambda: self.url('/later.html') in read(self.block)))
        before = self.origin.count('/first.html')
        self.assertEqual(self.fetch('/first.html')[0], 403)
        self.assertEqual(self.origin.count('/first.html'), before)

    def test_coded_pages(self):
        """A chunked page is scanned without its framing; a group that filters
        asks the origin for pages it can read."""
        self.write(self.phrases, PHRASE.decode() + '\n')
        self.assertEqual(self.fetch('/chunked.html')[0], 403)
        # The page joins the block list in its own time: waited for, so no later test's list is overwritten.
        self.assertTrue(wait_for(lambda: self.url('/chunked.html') in read(self.block)))
        for n, (phrases, sent) in enumerate((('', 'gzip'), (PHRASE.decode() + '\n', 'identity'))):
            self.write(self.phrases, phrases)
            path = '/coded%d.html' % n
            request = urllib.request.Request(self.url(path), headers={'Accept-Encoding': 'gzip'})
            with self.opener.open(request, timeout=10) as r:
                r.read()
            self.assertEqual(self.origin.encodings[path], sent, phrases)

    def test_cache_hit_is_filtered_too(self):
        self.assertEqual(self.fetch('/stored.html'), (200, PAGES['/stored.html'][1]))
        self.write(self.phrases, PHRASE.decode() + '\n')  # an edit counts from the next request
        self.assertEqual(self.fetch('/stored.html')[0], 403)
        self.assertEqual(self.origin.count('/stored.html'), 1)
        self.assertTrue(wait_for(lambda: 'stored.html' in read(self.block)))
        self.write(self.phrases, '')
        self.write(self.block, '')
        self.assertEqual(self.fetch('/stored.html'), (200, PAGES['/stored.html'][1]))
        self.assertEqual(self.origin.count('/stored.html'), 1)

    # ---- cache requests ------------------------------------------------------------

    def queue(self, url, depth, hours, flags):
        rc, out = self.suite.ctl('addcr %s %d %d %s' % (url, depth, hours, flags))
        self.assertEqual((rc, out.strip()), (0, 'cr:queued'), url)

    def queued(self):
        """The queue's lines, each its fields."""
        rc, out = self.suite.ctl('listcr')
        self.assertEqual(rc, 0, out)
        return [line.split('\t') for line in out.splitlines() if line.startswith('http://')]

    def crawl(self, url, depth, flags):
        self.suite.ctl('lookup link.test')
        self.queue(url, depth, 0, flags)
        # Done when nothing but the dead hosts' requests of test_request_list waits.
        self.assertTrue(wait_for(lambda: all(':1/' in q[0] for q in self.queued()), timeout=30), self.queued())

    def test_crawl_never_reaches_this_host(self):
        self.write(self.block, 'blocked\n')
        self.crawl(self.site('/s4/guard.html'), 1, '-')
        self.assertEqual(self.origin.fetched('/s4/'), {'/s4/guard.html': 1, '/s4/fine.html': 1})
        self.assertEqual(self.origin.count('/leak.html') + self.origin.count('/leak0.gif'), 0)
        self.assertTrue(wait_for(lambda: '[  URL  ] Velmor Server Suite -> ' + self.site('/s4/blocked.html')
                                 in self.suite.log('filter')))

    def test_crawl_to_depth_two(self):
        site = ['/index.html', '/a.html', '/sub/b.html', '/redirect.html', '/sub/c.html', '/base/d.html',
                '/img/logo.gif', '/sub/c.gif']
        # Staying on the host: the other host's page and the redirection to it are left.
        self.crawl(self.site('/s1/index.html'), 2, 'host')
        self.assertEqual(self.origin.fetched('/s1/'), {'/s1' + p: 1 for p in site})
        self.assertEqual(self.other.fetched(), {})
        self.assertEqual(self.origin.count('/robots.txt'), 1)
        # Leaving it: the other host's page and its link, and the redirection followed there.
        self.crawl(self.site('/s2/index.html'), 2, '-')
        self.assertEqual(self.origin.fetched('/s2/'), {'/s2' + p: 1 for p in site})
        self.assertEqual(self.other.fetched(), {p: 1 for p in ('/robots.txt', '/other.html', '/other2.html',
                                                                '/moved.html')})
        self.assertEqual(self.origin.count('/robots.txt'), 1)
        self.assertTrue(wait_for(lambda: self.site('/s1/sub/c.gif') + '\t' in read(self.suite.path('proxy/index'))))

    def test_unchanged_page_is_read_from_the_cache(self):
        self.assertEqual(self.fetch(self.site('/s3/index.html'))[0], 200)
        self.crawl(self.site('/s3/index.html'), 0, 'host')
        self.assertIn('/s3/index.html', self.origin.revalidated)
        # Depth 0: the stored page's objects, none of its page links.
        self.assertEqual(self.origin.fetched('/s3/'), {'/s3/index.html': 2, '/s3/img/logo.gif': 1})

    def test_request_list(self):
        self.site('/')  # needs the public hosts
        self.suite.ctl('lookup link.test')
        refused = self.suite.ctl('addcr http://x.test/a\x7fb 0 0 -')[1]
        self.assertEqual(refused.strip(), 'cr:refused')
        once, again = 'http://%s:1/once' % self.origin.host, 'http://%s:1/again' % self.other.host
        self.queue(once, 0, 0, '-')
        self.queue(again, 0, 1, '-')
        mine = lambda urls: [u for u in urls if u in (once, again)]  # test_pages leaves its own
        self.assertTrue(wait_for(lambda: [(q[0], q[-1]) for q in self.queued() if q[0] in (once, again)] ==
                                 [(again, 'failed 1')], timeout=20), self.queued())
        self.assertEqual(self.suite.stop(), 0)
        log = self.suite.log('proxy')
        saved = read(self.suite.path('proxy/requests'))
        self.suite.start()
        self.assertEqual(mine(q[0] for q in self.queued()), [again])
        self.assertEqual(mine(line.split('\t')[0] for line in saved.splitlines()), [again])
        self.assertIn('Failed - removing > ' + once, log)
        self.assertIn('Failed - redating > ' + again, log)
        # The crawl (run before, in name order) logged what it left out.
        self.assertIn('Killed - Disallowed by robots.txt > %s' % self.site('/s1/private.html'), log)
        self.assertIn('Bad relocate url for %s - killing' % self.site('/s1/redirect.html'), log)
        for url in ('http://127.0.0.2:%d/leak.html', 'http://0.0.0.0:%d/leak0.gif'):
            self.assertIn('Killed - Address of this machine > ' + url % self.origin.port, log)
        self.assertIn('Killed - Blocked by the URL filter > ' + self.site('/s4/blocked.html'), log)

    # ---- the proxy pages ---------------------------------------------------------------

    def web(self, method, path, cookie=None, body=None, origin=True):
        """(status, text) of a request to the web server."""
        port = self.suite.port('web')
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
        headers = {'Content-Type': 'application/x-www-form-urlencoded'}
        if cookie:
            headers['Cookie'] = cookie
        if origin:
            headers['Origin'] = origin if isinstance(origin, str) else 'http://127.0.0.1:%d' % port
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        text = r.read().decode('utf-8', 'replace')
        conn.close()
        return r.status, text, r.getheader('Set-Cookie') or ''

    def login(self, user):
        status, _, cookie = self.web('POST', '/login', body='user=%s&password=%s&reloc=/' % (user, PASSWORD))
        self.assertEqual(status, 302)
        return cookie.split(';')[0]

    def post(self, cookie, page, fields, token=True, origin=True, method='POST'):
        path = '/proxy/' + page
        if token:
            form = self.web('GET', '/proxy/search.shtml', cookie)[1]  # a form every user sees
            fields += '&form_token=' + re.search(r'name="form_token" value="(\w+)"', form).group(1)
        if method == 'GET':
            return self.web('GET', path + ('&' if '?' in path else '?') + fields, cookie, None, origin)[1]
        return self.web('POST', path, cookie, fields, origin)[1]

    def test_pages(self):
        boss, guest = self.login('boss'), self.login('guest')
        status, page, _ = self.web('GET', '/proxy/index.shtml', guest)
        self.assertEqual(status, 200)
        self.assertIn('Velmor Server Suite 2.0.49', page)
        self.assertIn(self.web('GET', '/proxy/index.shtml', origin=False)[0], (401, 403))
        cases = [  # user, form token, origin, method, queued
            (guest, True, True, 'POST', False),
            (boss, False, True, 'POST', False),
            (boss, True, 'http://elsewhere.test', 'POST', False),
            (boss, True, True, 'GET', False),
            (boss, True, True, 'POST', True),
        ]
        for n, (cookie, token, origin, method, queued) in enumerate(cases):
            url = 'http://127.0.0.9:1/page%d<script>' % n
            self.post(cookie, 'requests.shtml', 'request=%s&period=1&type=days&level=1' % url, token, origin, method)
            self.assertEqual(url in [q[0] for q in self.queued()], queued, n)
        listing = self.web('GET', '/proxy/requests.shtml', guest)[1]
        self.assertIn('page4&lt;script&gt;', listing)
        self.assertIn('24 hours', listing)
        self.assertNotIn('<script>', listing)
        # A request under way shows its URL (escaped) and what it waits for.
        holding = threading.Thread(target=self.raw, args=('/hold<script>',))
        holding.start()
        try:
            self.assertTrue(wait_for(lambda: 'hold&lt;script&gt;</td><td>Reading response head' in
                                     self.web('GET', '/proxy/connections.shtml', guest)[1]))
            self.assertNotIn('<script>', self.web('GET', '/proxy/connections.shtml', guest)[1])
        finally:
            self.origin.release.set()
            holding.join()
        # So does a gopher fetch, whose server has not answered yet.
        held = socket.create_server(('127.0.0.2', 0))
        self.addCleanup(held.close)
        client = socket.create_connection(self.proxy, timeout=10)
        self.addCleanup(client.close)
        client.sendall(b'GET gopher://127.0.0.2:%d/0/held-file HTTP/1.1\r\nHost: x\r\n\r\n' % held.getsockname()[1])
        self.assertTrue(wait_for(lambda: 'held-file</td><td>Reading gopher answer' in
                                 self.web('GET', '/proxy/connections.shtml', guest)[1]))
        # Cache search: by dates, then lock and remove; what the cache answered counts.
        self.assertEqual(self.fetch('/pages/kept.html')[0], 200)
        served = lambda: int(re.search(r'Data from the cache</td><td>([\d,]+)',
                                       self.web('GET', '/proxy/index.shtml', guest)[1]).group(1).replace(',', ''))
        before = served()
        self.assertEqual(self.fetch('/pages/kept.html')[0], 200)
        self.assertGreater(served(), before + 30)
        # Pages of this site asked of the proxy are its web server's, and counted apart.
        own = lambda: int(re.search(r"Data of this site's own pages</td><td>([\d,]+)",
                                    self.web('GET', '/proxy/index.shtml', guest)[1]).group(1).replace(',', ''))
        before = own()
        with socket.create_connection(self.proxy, timeout=10) as s:
            s.sendall(b'GET http://localhost/velmor.css HTTP/1.0\r\n\r\n')
            answer = b''
            while chunk := s.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b'HTTP/1.1 200'), answer[:200])
        self.assertGreaterEqual(own(), before + len(answer))
        after, before = 'a_opt=on&a_day=%s&a_mon=%s&a_year=%s', 'b_opt=on&b_day=%s&b_mon=%s&b_year=%s'
        for bounds, there in ((after % (1, 1, 2000), True), (after % (1, 1, 2100), False),
                              (before % (1, 1, 2000), False), (after % (31, 2, 2100), True),  # no such day
                              (after % (1, 1, 2000) + '&' + before % (1, 1, 2100), True),
                              (after % (1, 1, 2100) + '&' + before % (1, 1, 2000), False),
                              (after % (1, 1, 2100) + '&' + before % (1, 1, 2000) + '&aor=1', False),
                              (after % (1, 1, 2100) + '&' + before % (1, 1, 2100) + '&aor=1', True)):
            found = self.web('GET', '/proxy/search.shtml?query=pages/kept&' + bounds, guest)[1]
            self.assertEqual(self.url('/pages/kept.html') in found, there, bounds)
        found = self.web('GET', '/proxy/search.shtml?query=pages/kept', guest)[1]
        self.assertIn(self.url('/pages/kept.html'), found)
        number = re.search(r'name="CCD(\d+)"', found).group(1)
        for cookie, fields, locked, there in ((guest, 'CCL%s=on', False, True), (boss, 'CCL%s=on', True, True),
                                              (boss, 'CCD%s=on', True, True),
                                              (boss, 'CCL%s=off&CCD%s=on', False, False)):
            self.post(cookie, 'search.shtml?query=pages/kept', fields.replace('%s', number))
            found = self.web('GET', '/proxy/search.shtml?query=pages/kept', guest)[1]
            self.assertEqual(self.url('/pages/kept.html') in found, there, fields)
            if there:
                self.assertEqual('value="on" Checked' in found, locked, fields)

    def test_administrator_in_chromium(self):
        """The pages in a browser: log in, search the cache, lock an entry,
        remove it, queue a request."""
        self.assertEqual(self.fetch('/pages/browser.html')[0], 200)
        web = 'http://127.0.0.1:%d' % self.suite.port('web')
        page = browser.chromium_for(self)
        text = lambda: page.evaluate('document.body.innerText')
        checkbox = 'document.querySelector("#entries input[type=checkbox][name^=%s]")'
        page.login(web, 'boss', PASSWORD, '/proxy/index.shtml')
        self.assertEqual(page.evaluate('location.pathname'), '/proxy/index.shtml', text()[:2000])
        self.assertIn('Velmor Server Suite 2.0.49', text())
        page.screenshot('proxy-status.png')
        page.click("a[href='search.shtml']")
        page.fill('[name=query]', 'pages/browser')
        page.click('form[method=get] button')
        self.assertIn('pages/browser.html', text())
        page.evaluate(checkbox % 'CCL' + '.click()')
        page.click('form[method=post] button')
        self.assertTrue(page.evaluate(checkbox % 'CCL' + '.checked'), text()[:2000])
        self.assertIn('Changes made', text())
        page.screenshot('proxy-search.png')
        page.evaluate(checkbox % 'CCL' + '.click(); document.querySelector("#entries input[name^=CCD]").click()')
        page.click('form[method=post] button')
        self.assertNotIn('pages/browser.html', text())
        url = 'http://127.0.0.9:1/from-the-browser'
        page.open(web + '/proxy/requests.shtml')
        page.fill('[name=request]', url)
        page.fill('[name=period]', '2')
        page.click('form[method=post] button')
        self.assertIn('Request queued', text())
        self.assertIn(url, text())
        self.assertIn([url, '1'], [[q[0], q[1]] for q in self.queued()])


if __name__ == '__main__':
    unittest.main()
