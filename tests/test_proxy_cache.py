"""The proxy's cache end to end: an origin of the test's own on 127.0.0.2
counts what reaches it, and urllib through the proxy shows what the cache
answers itself."""

import email.utils
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import FakeServer, Suite, wait_for


class Origin(FakeServer):
    """Answers GET /<name>?<headers> with a body that names the path and how
    often it was asked (so a refetch is told from a hit); `headers` are
    extra response lines, '&'-separated, ':' written as '='. Counts the
    requests per path."""

    def __init__(self):
        self.hits = {}
        self.lock = threading.Lock()
        super().__init__(('127.0.0.2', 0))

    def count(self, path):
        with self.lock:
            return self.hits.get(path, 0)

    def session(self, conn):
        data = b''
        while b'\r\n\r\n' not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        line = data.split(b'\r\n', 1)[0].decode('latin-1')
        method, target = line.split(' ')[:2]
        path, _, extra = target.partition('?')
        with self.lock:
            self.hits[path] = n = self.hits.get(path, 0) + 1
        size = 100 * 1024 if path.startswith('/big') else 0
        body = ('%s #%d\n' % (path, n)).encode() + bytes(range(256)) * (size // 256)
        head = ['HTTP/1.1 200 OK', 'Content-Type: text/html', 'Content-Length: %d' % len(body),
                'Connection: close']
        head += [urllib.parse.unquote(h.replace('=', ': ', 1)) for h in extra.split('&') if h]
        conn.sendall(('\r\n'.join(head) + '\r\n\r\n').encode() + (body if method != 'HEAD' else b''))


class ProxyCache(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.origin = Origin()
        cls.suite = Suite(config={'proxy.http.sock.enabled': 'yes', 'proxy.cache.index.save': '1'})
        cls.suite.start()
        proxy = 'http://127.0.0.1:%d' % cls.suite.port('proxy.http')
        cls.opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': proxy}))

    @classmethod
    def tearDownClass(cls):
        cls.suite.cleanup()
        cls.origin.close()

    def url(self, path):
        return 'http://127.0.0.2:%d%s' % (self.origin.port, path)

    def fetch(self, path, headers=None, method='GET'):
        """(status, headers, body) through the proxy."""
        req = urllib.request.Request(self.url(path), headers=headers or {}, method=method)
        try:
            with self.opener.open(req, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def test_miss_then_byte_exact_hit(self):
        for path in ('/small', '/big'):
            status, _, first = self.fetch(path)
            self.assertEqual((status, self.origin.count(path)), (200, 1))
            status, headers, again = self.fetch(path)
            self.assertEqual(again, first, path)
            self.assertEqual(self.origin.count(path), 1, path)
            self.assertEqual(headers['Server'], 'Velmor Server Suite')
            self.assertEqual(int(headers['Content-Length']), len(first))

    def test_if_modified_since(self):
        self.fetch('/ims')
        now = time.time()
        for since, status in ((now + 3600, 304), (now - 86400, 200), ('last tuesday', 200)):
            when = since if isinstance(since, str) else email.utils.formatdate(since, usegmt=True)
            got, _, body = self.fetch('/ims', {'If-Modified-Since': when})
            self.assertEqual(got, status, when)
            self.assertEqual(body, b'' if status == 304 else b'/ims #1\n', when)
        self.assertEqual(self.origin.count('/ims'), 1)

    def test_bypass(self):
        self.fetch('/bypass')
        for headers in ({'Pragma': 'no-cache'}, {'Authorization': 'Basic dXNlcjpwdw=='},
                        {'Cache-Control': 'no-cache'}):
            before = self.origin.count('/bypass')
            self.fetch('/bypass', headers)
            self.assertEqual(self.origin.count('/bypass'), before + 1, headers)

    def test_not_stored(self):
        for n, extra in enumerate(('Set-Cookie=a%3Db', 'Cache-Control=no-store', 'Cache-Control=private',
                                   'Content-Encoding=gzip', 'Expires=0', 'Vary=Accept-Language')):
            path = '/not-stored/%d' % n
            self.fetch(path + '?' + extra)
            self.fetch(path + '?' + extra)
            self.assertEqual(self.origin.count(path), 2, extra)

    def test_max_age_expiry(self):
        self.fetch('/age?Cache-Control=max-age%3D600')
        self.fetch('/age?Cache-Control=max-age%3D600')
        self.assertEqual(self.origin.count('/age'), 1)
        self.fetch('/short?Cache-Control=max-age%3D1')
        self.assertTrue(wait_for(lambda: self.fetch('/short?Cache-Control=max-age%3D1')
                                 and self.origin.count('/short') == 2, timeout=10))

    def test_uses_balance(self):
        """Hundreds of hits and of requests not answered from the cache leave
        the entry free to be replaced, its old file gone."""
        self.fetch('/busy')
        for i in range(150):
            self.fetch('/busy')
            self.fetch('/busy', method='HEAD')
        self.assertEqual(self.origin.count('/busy'), 151)
        self.fetch('/busy', {'Pragma': 'no-cache'})
        _, _, body = self.fetch('/busy')
        self.assertEqual(body, b'/busy #152\n')

    def test_restart_keeps_the_cache(self):
        _, _, first = self.fetch('/kept')
        self.assertEqual(self.suite.stop(), 0)
        with open(self.suite.path('proxy/index')) as f:
            self.assertIn(self.url('/kept') + '\t', f.read())
        self.suite.start()
        _, _, again = self.fetch('/kept')
        self.assertEqual((again, self.origin.count('/kept')), (first, 1))


if __name__ == '__main__':
    unittest.main()
