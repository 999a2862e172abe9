"""Fetches 10,000 articles of one group from a private INN (innd with
nnrpd) into an incoming queue, with the suite's fetch client and with suck
(an rnews batch), from the same upstream; prints articles per second for
both and the ratio (suite over suck: above 1 is faster).

Each round starts afresh: the suite in a new installation (a fetch list at
0, nothing known), suck with a new sucknewsrc. The suite's time runs from
"newskick" to its last batch synced and renamed into the queue (the
debatcher starts filing the first batches meanwhile, as it does in use);
suck's from its start to its exit with the rnews batch written (not synced).

Run through bench/news_fetch.sh, which installs inn2 and suck when they are
missing."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402  (first: it settles which velmor runs)
import inn  # noqa: E402
from dns_server import NameServer, response, test_address  # noqa: E402
from harness import Suite  # noqa: E402

ARTICLES = benchlib.sized('NEWS_FETCH_BENCH_ARTICLES', 10000, 30)
ROUNDS = benchlib.ROUNDS
GROUP = 'bench.fetch'


def make_article(n):
    body = b''.join(b'Line %d of article %d, some text to make it a typical size.\r\n' % (i, n)
                    for i in range(20 + n % 40))
    return (b'Path: not-for-mail\r\nFrom: Bench <bench@far.example>\r\nNewsgroups: ' + GROUP.encode() +
            b'\r\nSubject: article %d\r\nMessage-ID: <bench%d@far.example>\r\n' % (n, n) +
            b'Date: ' + time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime()).encode() + b'\r\n\r\n' + body)


def fill(server):
    """Every article through one IHAVE connection."""
    with socket.create_connection((server.host, server.port), timeout=60) as s:
        f = s.makefile('rb')
        f.readline()
        for n in range(ARTICLES):
            s.sendall(b'IHAVE <bench%d@far.example>\r\n' % n)
            if not f.readline().startswith(b'335'):
                raise RuntimeError('INN refused article %d' % n)
            s.sendall(inn._unstuffed_ihave(make_article(n)))
            reply = f.readline()
            if not reply.startswith(b'235'):
                raise RuntimeError('INN did not take article %d: %r' % (n, reply))
        s.sendall(b'QUIT\r\n')


def wait(predicate, timeout=900, poll=0.02):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError('timed out')
        time.sleep(poll)


def run_velmor(server):
    names = NameServer(test_address(61), lambda q: [(response(q, rcode=3), None)])
    times = []
    try:
        for _ in range(ROUNDS):
            # A fresh installation each round: nothing fetched before is known.
            suite = Suite(config={'dns.servers': names.address, 'news.file.clients': 'news/clients'})
            try:
                with open(suite.path('news/active'), 'w') as f:
                    f.write('1\t%s\t0\t0\t0\t0\t1\n' % GROUP)
                with open(suite.path('news/clients'), 'w') as f:
                    f.write('%s;%d 0 0 0 0 00/00/00 00:00.00 news/bench\n' % (server.host, server.port))
                os.makedirs(suite.path('news/bench'))
                with open(suite.path('news/bench/fetchlist'), 'w') as f:
                    f.write('%s\t0\n' % GROUP)
                suite.start()
                wait(lambda: int(suite.ctl('status', raw=True)[1].split('\n')[0][3:]) & 0x10000, 30)
                start = time.perf_counter()
                suite.ctl('newskick')
                wait(lambda: 'News fetch run over' in suite.log('main'), poll=0.05)
                times.append(time.perf_counter() - start)
                over = re.findall(r'News fetch run over: [^\n]*', suite.log('main'))[-1]
                got = int(re.search(r', (\d+) articles fetched', over).group(1))
                if got != ARTICLES:
                    raise RuntimeError('velmor fetched %d articles, not %d (%s)' % (got, ARTICLES, over))
            finally:
                suite.stop()
                suite.cleanup()
        return times
    finally:
        names.close()


def run_suck(server):
    work = tempfile.mkdtemp(prefix='velmor-bench-suck-')
    try:
        times = []
        for _ in range(ROUNDS):
            for d in ('data', 'tmp', 'msgs'):
                shutil.rmtree(os.path.join(work, d), ignore_errors=True)
                os.makedirs(os.path.join(work, d))
            with open(os.path.join(work, 'data/sucknewsrc'), 'w') as f:
                f.write('%s 0\n' % GROUP)
            batch = os.path.join(work, 'batch')
            if os.path.exists(batch):
                os.unlink(batch)
            start = time.perf_counter()
            r = subprocess.run(['suck', server.host, '-N', str(server.port), '-M', '-H', '-K', '-q', '-c',
                                '-dd', os.path.join(work, 'data'), '-dt', os.path.join(work, 'tmp'),
                                '-dm', os.path.join(work, 'msgs'), '-br', batch],
                               capture_output=True, stdin=subprocess.DEVNULL, timeout=900, cwd=work)
            times.append(time.perf_counter() - start)
            with open(batch, 'rb') as f:
                got = sum(1 for line in f if line.startswith(b'#! rnews '))
            if got != ARTICLES:
                raise RuntimeError('suck batched %d articles, not %d (%d):\n%s' %
                                   (got, ARTICLES, r.returncode, (r.stdout + r.stderr).decode(errors='replace')))
        return times
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(label, times):
    middle = benchlib.median(times)
    print('%-7s %d articles: median %.3f s (%.0f articles/s) of %s' %
          (label, ARTICLES, middle, ARTICLES / middle, ', '.join('%.3f' % t for t in times)))
    return ARTICLES / middle


def main():
    server = inn.Inn()
    try:
        server.start(groups=[GROUP])
        fill(server)
        ours = report('velmor', run_velmor(server))
        theirs = report('suck', run_suck(server))
    finally:
        server.stop()
    benchlib.ratios('news_fetch', {'rate_velmor/suck': ours / theirs})


if __name__ == '__main__':
    main()
