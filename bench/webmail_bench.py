"""Times web mail on one suite: the first page of the message list of a
10,000-message inbox, a message of about 1 MB, and sends through the send
page into the queue; and the same inbox read by IMAP (SELECT and FETCH 1:*
ENVELOPE), whose time the list's is compared with.

Run through bench/webmail.sh."""

import http.client
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402  (first: it settles which velmor runs)
import pop3_bench  # noqa: E402
from imap_bench import Client  # noqa: E402
from pop3_bench import PASSWORD, make_messages, velmor_mailbox, velmor_suite  # noqa: E402

MESSAGES = benchlib.sized('WEBMAIL_BENCH_MESSAGES', 10000, 30)
ROUNDS = benchlib.sized('WEBMAIL_BENCH_ROUNDS', benchlib.ROUNDS, benchlib.ROUNDS)
SENDS = benchlib.sized('WEBMAIL_BENCH_SENDS', 200, 5)


def request(port, method, path, cookie='', body=None, headers=None):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=300)
    h = dict(headers or {})
    if cookie:
        h['Cookie'] = cookie
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r, data


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def main():
    messages = make_messages(MESSAGES)
    big = messages[1]
    line = 'a line of the big message, long enough to count for something in the end'
    messages[1] = big[:big.index('') + 1] + [line] * ((1 << 20) // (len(line) + 2))
    suite = velmor_suite(velmor_mailbox(messages))
    try:
        port = suite.port('web')
        origin = {'Origin': 'http://127.0.0.1:%d' % port, 'Content-Type': 'application/x-www-form-urlencoded'}
        r, _ = request(port, 'POST', '/login', body='user=bench&password=%s&reloc=/mail/' % PASSWORD, headers=origin)
        cookie = re.match(r'(velmor_session=\w+)', r.getheader('Set-Cookie')).group(1)
        first = timed(lambda: request(port, 'GET', '/mail/', cookie))  # indexes the folder
        listing = benchlib.median([timed(lambda: request(port, 'GET', '/mail/', cookie)) for _ in range(ROUNDS)])
        reading = benchlib.median([timed(lambda: request(port, 'GET', '/mail/read?box=inbox&message=2', cookie))
                                   for _ in range(ROUNDS)])
        _, page = request(port, 'GET', '/mail/compose', cookie)
        token = re.search(rb'name="form_token" value="(\w+)"', page).group(1).decode()
        form = 'form_token=%s&to=bench&subject=load&body=%s&s-fcc=none' % (token, 'words+' * 200)

        def send_all():
            for _ in range(SENDS):
                r, data = request(port, 'POST', '/mail/send', cookie, form, origin)
                assert b'was sent' in data, data[:300]
        sends = SENDS / timed(send_all)

        def imap_list():
            c = Client(suite.port('imap'))
            c.cmd('LOGIN bench %s' % PASSWORD)
            c.cmd('SELECT INBOX')
            c.cmd('FETCH 1:* ENVELOPE')
            c.cmd('LOGOUT')
        imap = benchlib.median([timed(imap_list) for _ in range(ROUNDS)])
    finally:
        suite.stop()
        suite.cleanup()
    print('%d messages: first list page %.3f s (index made), then %.4f s; IMAP SELECT + FETCH 1:* ENVELOPE %.3f s'
          % (MESSAGES, first, listing, imap))
    print('a 1 MB message read: %.4f s; sends through the page: %.1f a second' % (reading, sends))
    benchlib.ratios('webmail', {'list_vs_imap': listing / imap, 'list_s': listing, 'read_1mb_s': reading,
                                'sends_per_s': sends})


if __name__ == '__main__':
    main()
