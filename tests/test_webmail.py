"""Web mail end to end: mail delivered by SMTP read through the shipped
pages after a login, with IMAP and POP3 sessions on the same mailboxes, and
hostile mail that must never put a tag of its own into a page."""

import base64
import email
import email.policy
import html
import http.client
import imaplib
import json
import os
import poplib
import re
import smtplib
import shutil
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from browser import chromium_for
from harness import Suite, VELMOR_BIN, wait_for

DOMAIN = 'example.test'
PASSWORD = 'mail-secret-7'

PLAIN = ('From: =?utf-8?q?Zo=C3=AB?= <zoe@elsewhere.test>\r\n'
         'To: ann@example.test\r\n'
         'Subject: =?utf-8?b?Q2Fmw6kgbWVldGluZw==?=\r\n'
         'Message-ID: <plain.1@elsewhere.test>\r\n'
         'Content-Type: text/plain; charset=utf-8\r\n'
         'Content-Transfer-Encoding: quoted-printable\r\n'
         '\r\n'
         'Caf=C3=A9 at noon, see https://example.test/plan?a=3D1&b=3D2.\r\n'
         '.a line with a dot\r\n').encode()

# Script in every place a message can carry it, in every form a reader
# decodes: encoded words, quoted-printable, an HTML part, a file name.
HOSTILE = ('From: "<script>alert(1)</script>" <evil@elsewhere.test>\r\n'
           'To: ann@example.test\r\n'
           'Subject: =?utf-8?q?=3Cscript=3Ealert=282=29=3C/script=3E?=\r\n'
           'MIME-Version: 1.0\r\n'
           'Content-Type: multipart/mixed; boundary="b1"\r\n'
           '\r\n'
           '--b1\r\n'
           'Content-Type: text/plain; charset=us-ascii\r\n'
           'Content-Transfer-Encoding: quoted-printable\r\n'
           '\r\n'
           '=3Cscript=3Ealert(3)=3C/script=3E </textarea><img src=3DMARK/qp onerror=3Dalert(4)>\r\n'
           'javascript:alert(5) http://x.test/"onmouseover="alert(6)\r\n'
           '--b1\r\n'
           'Content-Type: text/html\r\n'
           'Content-Disposition: attachment; filename="<img src=x onerror=alert(7)>.html"\r\n'
           '\r\n'
           '<script>alert(8)</script><img src="MARK/html">\r\n'
           '--b1\r\n'
           'Content-Type: application/octet-stream; name="data.bin"\r\n'
           'Content-Transfer-Encoding: base64\r\n'
           '\r\n'
           'AAEC/w==\r\n'
           '--b1--\r\n')


def no_tags_but_ours(page):
    """The tags of a page that are not the shipped pages' own."""
    ours = {'html', 'head', 'meta', 'title', 'link', 'body', 'header', 'h1', 'h2', 'main', 'nav', 'ul', 'li', 'a',
            'section', 'p', 'table', 'tbody', 'tr', 'th', 'td', 'div', 'br', 'footer', '!doctype', 'form', 'input',
            'button', 'select', 'option', 'label', 'textarea'}
    return [t for t in re.findall(r'<\s*/?\s*([!\w]+)', page) if t.lower() not in ours]


class WebMail(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # Anything of a message that ran in a browser would ask this server.
        cls.marks = marks = []

        class Marker(BaseHTTPRequestHandler):
            def do_GET(self):
                marks.append(self.path)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass
        cls.marker = ThreadingHTTPServer(('127.0.0.1', 0), Marker)
        threading.Thread(target=cls.marker.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.marker.shutdown)
        hostile = HOSTILE.replace('MARK', 'http://127.0.0.1:%d' % cls.marker.server_address[1]).encode()
        cls.suite = s = Suite(config={'mail.domains': DOMAIN})
        cls.addClassCleanup(s.cleanup)
        for user in ('ann', 'bob', 'cy'):
            Suite._run([VELMOR_BIN, '--root', s.root, '--adduser', user, '--password', PASSWORD])
        cls.home = s.path('home/ann')
        # A folder of 60 messages written in the mailbox format, for paging.
        os.makedirs(cls.home + '/mail/work', exist_ok=True)
        with open(cls.home + '/mail/work/many', 'wb') as f:
            for n in range(1, 61):
                f.write(b'From zoe@elsewhere.test Mon Dec  7 10:00:00 2026\r\nSubject: number %d\r\n\r\n'
                        b'text %d\r\n.\r\n' % (n, n))
        # One message with a 20 MB file, which a download must stream.
        cls.big = os.urandom(20 << 20)
        with open(cls.home + '/mail/big', 'wb') as f:
            f.write(b'From zoe@elsewhere.test Mon Dec  7 10:00:00 2026\r\nSubject: the film\r\n'
                    b'Content-Type: multipart/mixed; boundary="cut here"\r\n\r\npreamble\r\n--cut here\r\n\r\n'
                    b'See the film.\r\n--cut here\r\nContent-Type: video/mp4; name="film.mp4"\r\n'
                    b'Content-Transfer-Encoding: base64\r\n\r\n')
            f.write(base64.encodebytes(cls.big).replace(b'\n', b'\r\n'))
            f.write(b'--cut here\r\nContent-Type: text/plain; charset=utf-8\r\n'
                    b'Content-Transfer-Encoding: quoted-printable\r\n\r\n'
                    b'caf=C3=A9 soft=\r\nbreak =3D\r\n--cut here--\r\nepilogue\r\n.\r\n')
        # A sanitized build sets freed memory aside for a while, which the
        # memory test would read as growth: keep that small.
        saved = os.environ.get('ASAN_OPTIONS')
        os.environ['ASAN_OPTIONS'] = (saved + ':' if saved else '') + 'quarantine_size_mb=4'
        try:
            s.start()
        finally:
            os.environ.pop('ASAN_OPTIONS')
            if saved is not None:
                os.environ['ASAN_OPTIONS'] = saved
        cls.port = s.port('web')
        with smtplib.SMTP('127.0.0.1', s.port('smtp'), timeout=10) as smtp:
            for message in (PLAIN, hostile):
                smtp.sendmail('zoe@elsewhere.test', ['ann@' + DOMAIN], message)
            # cy's own two, for the browser to read, answer and file.
            smtp.sendmail('zoe@elsewhere.test', ['cy@' + DOMAIN], PLAIN)
            smtp.sendmail('zoe@elsewhere.test', ['cy@' + DOMAIN], b'Subject: to move\r\n\r\nmove me\r\n')

        def count(user):
            try:
                with open(s.path('home/%s/mail/inbox' % user), 'rb') as f:
                    return f.read().count(b'\r\nX-Processed-By: ')
            except FileNotFoundError:
                return 0

        def delivered():
            s.ctl('maildebatch')
            return count('ann') >= 2 and count('cy') >= 2
        assert wait_for(delivered, timeout=20), s.log('main')[-2000:]
        cls.cookie = cls.login('ann')

    @classmethod
    def login(cls, user):
        c = http.client.HTTPConnection('127.0.0.1', cls.port, timeout=10)
        c.request('POST', '/login', body='user=%s&password=%s&reloc=/mail/' % (user, PASSWORD),
                  headers={'Origin': 'http://127.0.0.1:%d' % cls.port,
                           'Content-Type': 'application/x-www-form-urlencoded'})
        r = c.getresponse()
        r.read()
        c.close()
        assert r.status == 302, r.status
        return re.match(r'(velmor_session=\w+)', r.getheader('Set-Cookie')).group(1)

    def get(self, path, cookie=None):
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        c.request('GET', path, headers={'Cookie': cookie or self.cookie})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def post(self, path, fields, files=(), origin=None):
        """A multipart form POST, as a browser sends it from `origin`."""
        boundary = '----velmortest7d1'
        body = b''
        for name, value in fields:
            body += ('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n' % (boundary, name)).encode()
            body += value.encode() + b'\r\n'
        for name, filename, data in files:
            body += ('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                     'Content-Type: application/octet-stream\r\n\r\n' % (boundary, name, filename)).encode()
            body += data + b'\r\n'
        body += ('--%s--\r\n' % boundary).encode()
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        c.request('POST', path, body=body, headers={
            'Cookie': self.cookie, 'Origin': origin or 'http://127.0.0.1:%d' % self.port,
            'Content-Type': 'multipart/form-data; boundary=' + boundary})
        r = c.getresponse()
        data = r.read().decode()
        c.close()
        self.assertEqual(r.status, 200, data)
        return data

    def token(self):
        return re.search(r'name="form_token" value="(\w+)"', self.page('/mail/compose')).group(1)

    def mailbox(self, user, box='inbox'):
        try:
            with open(self.suite.path('home/%s/mail/%s' % (user, box)), 'rb') as f:
                return f.read()
        except FileNotFoundError:
            return b''

    def debatched(self, user, count, box='inbox'):
        def arrived():
            self.suite.ctl('maildebatch')
            return self.mailbox(user, box).count(b'\r\nX-Processed-By: ') >= count
        self.assertTrue(wait_for(arrived, timeout=20), self.suite.log('main')[-2000:])

    def page(self, path):
        r, data = self.get(path)
        self.assertEqual(r.status, 200, path)
        self.assertIn("script-src 'none'", r.getheader('Content-Security-Policy'))
        return data.decode()

    def chromium(self, user, reloc):
        """A browser logged in as `user` through the login page, showing `reloc`."""
        b = chromium_for(self)
        b.login('http://127.0.0.1:%d' % self.port, user, PASSWORD, reloc)
        return b

    def imap(self, user='ann'):
        m = imaplib.IMAP4('127.0.0.1', self.suite.port('imap'), timeout=10)
        self.addCleanup(m.logout)
        m.login(user, PASSWORD)
        return m

    def seen_in_imap(self):
        m = self.imap()
        m.select('INBOX', readonly=True)
        _, data = m.fetch('1:*', '(FLAGS)')
        m.close()
        return '\\Seen' in data[0].decode()

    def test_folders_and_a_paged_message_list(self):
        page = self.page('/mail/')
        self.assertIn('inbox', page)
        self.assertIn('Café meeting', page)
        self.assertIn('Zoë', page)
        self.assertIn('href="./?box=work/many"', page)
        self.assertIn('2 messages', page)
        page = self.page('/mail/?box=work/many')
        self.assertEqual(len(re.findall(r'number \d+', page)), 50)
        self.assertIn('number 60', page)
        self.assertNotIn('number 10<', page)
        older = re.search(r'href="([^"]*first=10)">Older', page)
        self.assertTrue(older, page)
        page = self.page(urllib.parse.urljoin('/mail/', html.unescape(older.group(1))))
        self.assertEqual(re.findall(r'number (\d+)<', page), [str(n) for n in range(10, 0, -1)])
        self.assertIn('first=60', page)

    def test_reading_marks_seen_where_imap_sees_it_unless_pop3_holds_the_box(self):
        self.assertFalse(self.seen_in_imap())
        # A POP3 session holds the inbox: reading changes nothing, and the page says why.
        pop = poplib.POP3('127.0.0.1', self.suite.port('pop'), timeout=10)
        pop.user('ann')
        pop.pass_(PASSWORD)
        page = self.page('/mail/read?box=inbox&message=1')
        self.assertIn('A POP3 session holds this folder', page)
        pop.quit()
        self.assertFalse(self.seen_in_imap())
        page = self.page('/mail/read?box=inbox&message=1')
        self.assertIn('Café at noon', page)
        self.assertIn('<a rel="noopener noreferrer" target="_blank" href="https://example.test/plan?a=1&amp;b=2">',
                      page)
        self.assertIn('.a line with a dot', page)
        self.assertNotIn('POP3', page)
        self.assertTrue(self.seen_in_imap())

    def test_hostile_mail_leaves_no_tag_of_its_own(self):
        for path in ('/mail/', '/mail/compose?mode=reply&box=inbox&message=2', '/mail/read?box=inbox&message=2'):
            page = self.page(path)
            self.assertEqual(no_tags_but_ours(page), [], path)
            self.assertLessEqual(page.count('</textarea>'), 1, path)
            self.assertNotIn('<a rel="noopener noreferrer" target="_blank" href="javascript', page)
            self.assertNotIn('href="http://x.test/"onmouseover', page)
        self.assertIn('&lt;script&gt;alert(3)&lt;/script&gt;', page)
        self.assertIn('&lt;img src=x onerror=alert(7)&gt;.html', page)
        # The HTML part and the others come only as downloads.
        r, data = self.get('/mail/part?box=inbox&message=2&part=2')
        self.assertEqual((r.status, data[:25]), (200, b'<script>alert(8)</script>'))
        self.assertEqual(r.getheader('Content-Type'), 'application/octet-stream')
        self.assertEqual(r.getheader('X-Content-Type-Options'), 'nosniff')
        self.assertTrue(r.getheader('Content-Disposition').startswith('attachment; filename="<img src=x onerror=alert'),
                        r.getheader('Content-Disposition'))
        r, data = self.get('/mail/part?box=inbox&message=2&part=3')
        self.assertEqual(data, b'\x00\x01\x02\xff')
        self.assertIn("filename*=UTF-8''data.bin", r.getheader('Content-Disposition'))

    def test_a_user_in_chromium_reads_replies_files_and_logs_out(self):
        b = self.chromium('cy', '/mail/')
        value = lambda selector: b.evaluate('document.querySelector(%s).value' % json.dumps(selector))
        texts = lambda selector: b.evaluate('[...document.querySelectorAll(%s)].map(e => e.textContent)'
                                            % json.dumps(selector))
        self.assertEqual(texts('table.listing a'), ['to move', 'Café meeting'])  # newest first
        b.screenshot('webmail-list.png')
        # The message SMTP delivered, read and answered with a file.
        b.click('a[href="read?box=inbox&message=1"]')
        self.assertIn('Café at noon', texts('div.text')[0])
        b.screenshot('webmail-message.png')
        b.click('a[href^="compose?mode=reply&"]')
        self.assertEqual((value('#to'), value('#subject')), ('Zoë <zoe@elsewhere.test>', 'Re: Café meeting'))
        self.assertIn('> Café at noon', value('textarea[name=body]'))
        attachment = bytes(range(256)) * 40 + b'\r\n.\r\n'
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, 'résumé.bin'), 'wb') as f:
            f.write(attachment)
        subject = 'Re: Café meeting ✓ ' + 'long ' * 12
        b.fill('#to', 'bob, "Doe, J" <bob@example.test>')
        b.fill('#subject', subject)
        b.fill('textarea[name=body]', 'Noon is fine.\n.\nÀ bientôt\n')
        b.attach('#attach', os.path.join(folder, 'résumé.bin'))
        b.click('form[action=send] button[type=submit]')
        self.assertIn('The message was sent.', b.html())
        self.debatched('bob', 1)
        self.debatched('cy', 1, 'sent')
        m = self.imap('bob')
        m.select('INBOX')
        _, data = m.fetch('1', '(RFC822)')
        msg = email.message_from_bytes(data[0][1], policy=email.policy.default)
        self.assertEqual(msg['Subject'], subject)
        self.assertEqual(msg['From'].addresses[0].addr_spec, 'cy@example.test')
        self.assertEqual([a.addr_spec for a in msg['To'].addresses], ['bob@example.test'] * 2)
        self.assertEqual(msg['In-Reply-To'], '<plain.1@elsewhere.test>')
        body = msg.get_body(('plain',))
        self.assertEqual(body.get_content().replace('\r\n', '\n'), 'Noon is fine.\n.\nÀ bientôt\n')
        files = list(msg.iter_attachments())
        self.assertEqual([(f.get_filename(), f.get_payload(decode=True)) for f in files], [('résumé.bin', attachment)])
        self.assertIn(msg['Message-ID'].encode(), self.mailbox('cy', 'sent'))
        cy = self.imap('cy')
        cy.select('INBOX', readonly=True)
        self.assertIn('\\Answered', cy.fetch('1', '(FLAGS)')[1][0].decode())
        cy.close()

        # A folder made, a message moved into it: it leaves the list, as an IMAP session idling there hears.
        b.open('http://127.0.0.1:%d/mail/' % self.port)
        b.click('a[href="folders"]')
        b.fill('input[name=create_box]', 'archive')
        b.click('button[value=create]')
        self.assertEqual(texts('p.notice'), ['The folder archive was made.'])
        b.click('a[href="./"]')
        b.evaluate('[...document.querySelectorAll("table.listing tr")].find(r => r.textContent.includes("to move"))'
                   '.querySelector("input").checked = true')
        b.fill('select[name=dest_box]', 'archive')
        heard = self.idle(user='cy')
        b.click('button[value=move]')
        self.assertEqual(texts('p.notice'), ['1 message was moved to archive.'])
        self.assertEqual(texts('table.listing a'), ['Café meeting'])
        self.assertIn(b'EXPUNGE', heard(b'EXPUNGE'))
        heard.done()
        # Deleted, then tidied away.
        heard = self.idle(b'mail/archive', 'cy')
        b.click('a[href="./?box=archive"]')
        self.assertEqual(texts('table.listing a'), ['to move'])
        b.fill('table.listing input[type=checkbox]', True)
        b.click('button[value=delete]')
        self.assertIn(b'FETCH', heard(b'\\Deleted'))
        b.click('button[value=tidy]')
        self.assertEqual(texts('table.listing a'), [])
        self.assertIn(b'EXPUNGE', heard(b'EXPUNGE'))
        heard.done()

        # Addresses added and changed, and the settings.
        b.click('footer a[href="addresses"]')
        for alias, name, address in (('bob', 'Bob <B>', 'bob@example.test'), ('al', '', 'al@x.test'),
                                     ('bob', 'Bob <B>', 'b2@example.test')):
            b.fill('#alias', alias)
            b.fill('#name', name)
            b.fill('#email', address)
            b.fill('#address', '1 Road\nTown')
            b.click('button[value=save]')
        rows = b.evaluate('[...document.querySelectorAll("table.listing tr")].slice(1).map('
                          'r => [...r.cells].slice(0, 3).map(c => c.textContent))')
        self.assertEqual(rows, [['al', '', 'al@x.test'], ['bob', 'Bob <B>', 'b2@example.test']])
        with open(self.suite.path('home/cy/.addresses')) as f:
            self.assertEqual(f.read().count('%alias:'), 2)
        b.click('input[name=alias][value=al] + button')
        self.assertEqual(texts('table.listing td:first-child'), ['bob'])
        b.fill('input[name=user_name]', 'Cy Example')
        b.fill('input[name=sent_box]', 'outbox')
        b.click('button[value=settings]')
        self.assertEqual(texts('p.notice'), ['The settings were saved.'])
        b.click('a[href="./"]')
        b.click('a[href^="compose"]')
        self.assertEqual(value('input[name=s-fcc]'), 'outbox')

        # Logged out, the mail is shut.
        b.open('http://127.0.0.1:%d/login.shtml' % self.port)
        b.click('form[action="/logout"] button')
        b.open('http://127.0.0.1:%d/mail/' % self.port)
        self.assertNotIn('Mail:', b.evaluate('document.title'))
        self.assertEqual(texts('table.listing a'), [])

    def test_a_20_mb_attachment_streams_decoded_in_bounded_memory(self):
        def rss(field):
            with open('/proc/%d/status' % self.suite.proc.pid) as f:
                return next(int(l.split()[1]) for l in f if l.startswith(field)) * 1024
        self.assertIn('the film', self.page('/mail/?box=big'))  # the folder is indexed
        with open('/proc/%d/clear_refs' % self.suite.proc.pid, 'w') as f:
            f.write('5')  # the peak so far is forgotten
        before = rss('VmRSS:')
        r, data = self.get('/mail/part?box=big&message=1&part=2')
        self.assertEqual((r.status, len(data)), (200, len(self.big)))
        self.assertTrue(data == self.big)
        self.assertLess(rss('VmHWM:') - before, 6 << 20)
        self.assertIn('filename="film.mp4"', r.getheader('Content-Disposition'))
        for part, want in (('1', b'See the film.'), ('3', 'café softbreak ='.encode())):
            self.assertEqual(self.get('/mail/part?box=big&message=1&part=' + part)[1], want, part)

    def test_sending_needs_this_sites_form_and_clean_fields(self):
        token = self.token()
        base = [('box', 'inbox'), ('to', 'bob'), ('body', 'x')]
        cases = [('another site', base + [('form_token', token), ('subject', 'a')], 'http://evil.test'),
                 ('no token', base + [('subject', 'b')], None),
                 ('line break', base + [('form_token', token), ('subject', 'c\r\nBcc: ann@example.test')], None),
                 ('bad list', [('form_token', token), ('to', 'bob@x.test\r\nRCPT TO:<ann>'), ('subject', 'd')], None),
                 ('nobody', [('form_token', token), ('to', ' , '), ('subject', 'e')], None)]
        before = self.mailbox('bob').count(b'\r\nX-Processed-By: ')
        for what, fields, origin in cases:
            page = self.post('/mail/send', fields, origin=origin)
            self.assertIn('Nothing was sent', page, what)
        self.assertIn('Nothing was saved', self.post('/mail/addresses', [('alias', 'x'), ('act', 'save')]))
        self.assertFalse(os.path.exists(self.home + '/.addresses'))
        # A good one after them: once it is there, any of those would be too.
        self.assertIn('was sent', self.post('/mail/send', base + [('form_token', token), ('subject', 'f'),
                                                                 ('s-fcc', 'none')]))
        self.debatched('bob', before + 1)
        self.assertEqual(self.mailbox('bob').count(b'\r\nX-Processed-By: '), before + 1)
        # A bounce sends the message on as it is, under a Resent- block.
        self.assertIn('was sent', self.post('/mail/send', [('form_token', token), ('bounce', '1'), ('box', 'inbox'),
                                                           ('message', '1'), ('to', 'bob')]))
        self.debatched('bob', before + 2)
        bounced = self.mailbox('bob').split(b'Resent-From: ann@example.test\r\n')[1]
        self.assertIn(b'Message-ID: <plain.1@elsewhere.test>', bounced)

    def idle(self, box=b'INBOX', user='ann'):
        """An IMAP session idling on a box of `user`'s: a function that waits for a line holding a word."""
        sock = socket.create_connection(('127.0.0.1', self.suite.port('imap')), timeout=10)
        self.addCleanup(sock.close)
        f = sock.makefile('rb')
        f.readline()
        for command in (b'a LOGIN %s %s' % (user.encode(), PASSWORD.encode()), b'b SELECT ' + box, b'c IDLE'):
            sock.sendall(command + b'\r\n')
            while not f.readline().startswith((command[:1] + b' ', b'+')):
                pass

        def heard(word):
            while True:
                line = f.readline()
                if not line or word in line:
                    return line

        def done():
            """Ends the session; once the server closes it, the box is let go."""
            sock.sendall(b'DONE\r\nd LOGOUT\r\n')
            heard(b'\0')
        heard.done = done
        return heard

    def test_chromium_runs_no_script_of_a_message(self):
        b = self.chromium('ann', '/mail/read?box=inbox&message=2')
        dom = b.html()
        self.assertIn('<h2>Parts</h2>', dom)
        self.assertIn('alert(3)', dom)
        self.assertEqual(no_tags_but_ours(dom), [])
        self.assertEqual(self.marks, [])

    def test_filing_refused_and_folder_names(self):
        token = self.token()
        folders = [('form_token', token)]
        self.assertIn('The folder archive was made.',
                      self.post('/mail/folders', folders + [('act', 'create'), ('create_box', 'archive')]))
        move = [('box', 'inbox'), ('act', 'move'), ('msg_2', 'on'), ('dest_box', 'archive'), ('form_token', token)]
        # Another site's form, and a POP3 session holding the inbox, move nothing.
        self.assertIn('Nothing was moved', self.post('/mail/change', move, origin='http://evil.test'))
        pop = poplib.POP3('127.0.0.1', self.suite.port('pop'), timeout=10)
        pop.user('ann')
        pop.pass_(PASSWORD)
        self.assertIn('A POP3 session holds this folder', self.post('/mail/change', move))
        pop.quit()
        self.assertIn('2 messages', self.page('/mail/'))
        # Folders renamed (never over another), deleted.
        cases = [([('act', 'create'), ('create_box', 'kept')], 'The folder kept was made.'),
                 ([('act', 'rename'), ('old_box', 'archive'), ('new_box', 'kept')], 'already a folder called kept'),
                 ([('act', 'rename'), ('old_box', 'archive'), ('new_box', 'old/archive2')], 'is now old/archive2'),
                 ([('act', 'rename'), ('old_box', 'kept'), ('new_box', '../bob/mail/x')], 'cannot be renamed'),
                 ([('act', 'create'), ('create_box', 'mail/../../x')], 'not a folder name'),
                 ([('act', 'delete'), ('delete_box', 'kept')], 'The folder kept was deleted.'),
                 ([('act', 'delete'), ('delete_box', 'inbox')], 'cannot be deleted')]
        for fields, want in cases:
            self.assertIn(want, self.post('/mail/folders', folders + fields), fields)
        names = [l.decode() for l in self.imap().list()[1]]
        self.assertTrue(any('mail/old/archive2' in n for n in names), names)
        self.assertFalse(any('mail/kept' in n or n.rstrip('"').endswith('mail/archive') for n in names), names)

    def test_strangers_and_folder_tricks(self):
        r, _ = self.get('/mail/', cookie='velmor_session=0')
        self.assertEqual(r.status, 401)
        bob = self.login('bob')
        for box in ('../ann/mail/inbox', '/etc', 'work/../../../ann/mail/inbox', 'overview/inbox', '.', 'inbox%00x'):
            r, data = self.get('/mail/?box=' + urllib.parse.quote(box, safe='%'), cookie=bob)
            self.assertEqual(r.status, 200, box)
            self.assertNotIn(b'evil@elsewhere', data, box)
        os.makedirs(self.suite.path('home/bob/mail'), exist_ok=True)
        os.symlink(self.home + '/mail/inbox', self.suite.path('home/bob/mail/link'))
        r, data = self.get('/mail/read?box=link&message=2', cookie=bob)
        self.assertNotIn(b'alert(3)', data)


if __name__ == '__main__':
    unittest.main()
