"""One IHAVE feeder sends the same articles to Velmor and to a private INN
(innd, with nnrpd for readers), both on loopback; then, on each, XOVER of
the whole group and ARTICLE of every article by 8 clients at once. Prints
articles filed per second (Velmor: until debatch has filed the last one;
INN files before it answers), the XOVER time (median of the rounds) and
ARTICLE/s, and their ratios.

Run through bench/news.sh, which installs INN when it is missing."""

import multiprocessing
import os
import random
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402  (first: it settles which velmor runs)
import inn  # noqa: E402
from harness import Suite  # noqa: E402

ARTICLES = benchlib.sized('NEWS_BENCH_ARTICLES', 10000, 30)
ROUNDS = benchlib.sized('NEWS_BENCH_ROUNDS', benchlib.ROUNDS, benchlib.ROUNDS)
READERS = 8
GROUP = 'local.bench'
WORDS = ('news group article reader feed spool overview history header body line server client '
         'posting thread subject answer question modem link mail proxy cache').split()


def make_articles(count):
    """(message ID, article bytes with CRLF lines, dot-stuffed, end line)."""
    rnd = random.Random(11)
    out = []
    for i in range(count):
        msgid = '<%d.bench@feed.test>' % i
        lines = ['Path: feed.test!not-for-mail',
                 'From: Poster %d <poster%d@feed.test>' % (i % 89, i % 89),
                 'Newsgroups: ' + GROUP,
                 'Subject: article number %d about %s' % (i, rnd.choice(WORDS)),
                 'Date: Mon, 07 Dec 2026 %02d:%02d:%02d +0000' % (i // 3600 % 24, i // 60 % 60, i % 60),
                 'Message-ID: ' + msgid,
                 '']
        for _ in range(rnd.randint(5, 80)):
            lines.append(' '.join(rnd.choice(WORDS) for _ in range(rnd.randint(4, 12))))
        if i % 50 == 0:
            lines.append('.a line starting with a dot')
        out.append((msgid, ''.join(('.' + l if l.startswith('.') else l) + '\r\n' for l in lines).encode() +
                    b'.\r\n'))
    return out


class Client:
    """A lean NNTP client: one socket, replies read by their ends."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=120)
        self.buf = b''
        self.line()

    def _more(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise RuntimeError('connection closed')
        self.buf += chunk

    def line(self):
        while b'\r\n' not in self.buf:
            self._more()
        line, _, self.buf = self.buf.partition(b'\r\n')
        return line

    def block(self):
        """A multi-line reply's text up to its end line; returns its size."""
        self.buf = b'\r\n' + self.buf
        while True:
            at = self.buf.find(b'\r\n.\r\n')
            if at >= 0:
                self.buf = self.buf[at + 5:]
                return at
            self._more()

    def cmd(self, text, want):
        self.sock.sendall(text.encode() + b'\r\n')
        reply = self.line()
        if not reply.startswith(want):
            raise RuntimeError('%s: %r' % (text, reply))
        return reply

    def close(self):
        self.sock.sendall(b'QUIT\r\n')
        self.sock.close()


def feed(port, articles):
    """Offers every article by IHAVE on one connection; the seconds it took."""
    start = time.perf_counter()
    c = Client(port)
    for msgid, text in articles:
        c.cmd('IHAVE ' + msgid, b'335')
        c.sock.sendall(text)
        reply = c.line()
        if not reply.startswith(b'235'):
            raise RuntimeError('IHAVE %s: %r' % (msgid, reply))
    c.close()
    return time.perf_counter() - start


def reader(port):
    c = Client(port)
    c.cmd('MODE READER', b'20')
    return c


def high(port):
    c = reader(port)
    high = int(c.cmd('GROUP ' + GROUP, b'211').split()[3])
    c.close()
    return high


def xover_time(port):
    c = reader(port)
    c.cmd('GROUP ' + GROUP, b'211')
    start = time.perf_counter()
    c.cmd('XOVER 1-%d' % ARTICLES, b'224')
    size = c.block()
    took = time.perf_counter() - start
    c.close()
    return took, size


def read_share(job):
    """One of the readers: ARTICLE of its share of the numbers."""
    port, numbers = job
    c = reader(port)
    c.cmd('GROUP ' + GROUP, b'211')
    total = 0
    for n in numbers:
        c.cmd('ARTICLE %d' % n, b'220')
        total += c.block()
    c.close()
    return total


def measure(label, port, filed_per_second):
    xover_time(port)  # the first read loads each server's overview
    xovers = []
    for _ in range(ROUNDS):
        took, size = xover_time(port)
        xovers.append(took)
    rates = []
    shares = [(port, range(k + 1, ARTICLES + 1, READERS)) for k in range(READERS)]
    with multiprocessing.Pool(READERS) as pool:
        for _ in range(ROUNDS):
            start = time.perf_counter()
            pool.map(read_share, shares)
            rates.append(ARTICLES / (time.perf_counter() - start))
    xover = benchlib.median(xovers)
    rate = benchlib.median(rates)
    print('%-7s filed %.0f articles/s; XOVER 1-%d (%d bytes) median %.3f s; ARTICLE with %d clients %.0f/s' %
          (label, filed_per_second, ARTICLES, size, xover, READERS, rate), flush=True)
    return filed_per_second, xover, rate


def run_velmor(articles):
    suite = Suite()
    with open(suite.path('news/active'), 'w') as f:
        f.write('1\t%s\t0\t0\t0\t0\t9\n' % GROUP)
    suite.start()
    try:
        port = suite.port('nntp')
        start = time.perf_counter()
        fed = feed(port, articles)
        suite.ctl('newsdebatch')
        deadline = time.monotonic() + 600
        while high(port) < ARTICLES:
            if time.monotonic() > deadline:
                raise RuntimeError('velmor filed %d of %d' % (high(port), ARTICLES))
            time.sleep(0.05)
        took = time.perf_counter() - start
        print('velmor  took IHAVE of %d articles in %.2f s, all filed after %.2f s' % (ARTICLES, fed, took))
        filed = ARTICLES / took
        return measure('velmor', port, filed)
    finally:
        suite.stop()
        suite.cleanup()


def run_inn(articles):
    server = inn.Inn()
    try:
        _, port = server.start(groups=[GROUP])
        filed = ARTICLES / feed(port, articles)
        if high(port) != ARTICLES:
            raise RuntimeError('INN filed %d of %d' % (high(port), ARTICLES))
        return measure('inn', port, filed)
    finally:
        server.stop()


def main():
    articles = make_articles(ARTICLES)
    ours = run_velmor(articles)
    if not inn.available():
        # innd runs as the user news: only root (or news) can start it.
        if benchlib.SMOKE:
            print('INN cannot run here (not installed, or not root): Velmor alone')
            benchlib.ratios('news', {'inn_missing': 1})
            return
        sys.exit('INN (Debian inn2) is not installed, or this user cannot run it')
    theirs = run_inn(articles)
    benchlib.ratios('news', {'filed_velmor/inn': ours[0] / theirs[0],
                             'xover_time_velmor/inn': ours[1] / theirs[1],
                             'article_rate_velmor/inn': ours[2] / theirs[2]})


if __name__ == '__main__':
    main()
