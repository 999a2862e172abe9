"""The worst SMTP greeting while a mailbox of N messages of 4 KB is first
opened (its overview built) and while a POP3 QUIT rewrites it (one message
deleted, every other one copied). A client connects to SMTP every 5 ms and
times the greeting; the figure is the largest delay, best of ROUNDS runs.
A login to a box of two messages comes first: the password's hash alone.

Run through bench/expunge_stall.sh."""

import os
import poplib
import sys
import threading
import time

import benchlib
from delivery_bench import greeting_delay, velmor_mailbox
from pop3_bench import PASSWORD, velmor_suite

SIZES = [int(x) for x in os.environ.get('BENCH_SIZES', '200' if benchlib.SMOKE else '20000,50000').split(',')]
ROUNDS = benchlib.ROUNDS


class Probe:
    """Greets SMTP every 5 ms from a thread of its own until stopped."""

    def __init__(self, port):
        self.port = port
        self.delays = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.delays.append(greeting_delay(self.port))
            time.sleep(0.005)

    def worst(self):
        self.stop.set()
        self.thread.join()
        return max(self.delays) if self.delays else 0.0


def one_run(count):
    """(worst greeting during the first open, during the expunge, QUIT's seconds)."""
    suite = velmor_suite(velmor_mailbox(count))
    try:
        port = suite.port('pop')
        probe = Probe(suite.port('smtp'))
        time.sleep(0.05)
        pop = poplib.POP3('127.0.0.1', port, timeout=120)
        pop.user('bench')
        pop.pass_(PASSWORD)
        opening = probe.worst()
        if pop.stat()[0] != count:
            raise RuntimeError('the mailbox holds %d messages, not %d' % (pop.stat()[0], count))
        pop.dele(1)
        probe = Probe(suite.port('smtp'))
        time.sleep(0.05)
        start = time.monotonic()
        reply = pop.quit()
        took = time.monotonic() - start
        expunging = probe.worst()
        if b'(%d messages left)' % (count - 1) not in reply:
            raise RuntimeError('QUIT said %r' % reply)
        return opening, expunging, took
    finally:
        suite.stop()
        suite.cleanup()


def main():
    # What a login costs everyone with no mailbox work to speak of (the
    # password's hash runs in the loop): the floor of the first-open figure.
    login = min(one_run(2)[0] for _ in range(ROUNDS))
    print('     2 messages: worst SMTP greeting during the login %.1f ms; best of %d runs' % (1000 * login, ROUNDS))
    results = []
    for count in SIZES:
        runs = [one_run(count) for _ in range(ROUNDS)]
        opening = min(r[0] for r in runs)
        expunging = min(r[1] for r in runs)
        took = min(r[2] for r in runs)
        results.append((count, opening, expunging))
        print('%6d messages: worst SMTP greeting during the first open %.1f ms, during the expunge %.1f ms'
              ' (QUIT took %.0f ms); best of %d runs' % (count, 1000 * opening, 1000 * expunging, 1000 * took, ROUNDS))
        sys.stdout.flush()
    figures = {'login_ms': 1000 * login}
    for count, opening, expunging in results:
        figures['open_ms_%d' % count] = 1000 * opening
        figures['worst_greeting_ms_%d' % count] = 1000 * expunging
    benchlib.ratios('expunge_stall', figures)


if __name__ == '__main__':
    main()
