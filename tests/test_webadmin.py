"""The suite's own web applications through their shipped pages: the
administration pages, the diary and planner. One daemon for the file; each user logs in once and drives the
pages as a browser would (session cookie, the form token from the page,
the site's Origin)."""

import http.client
import imaplib
import io
import json
import os
import poplib
import re
import smtplib
import unittest
import urllib.parse
import warnings

from browser import chromium_for
from harness import Suite, VELMOR_BIN, smtp_greeting, wait_for

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    import nntplib

PASSWORD = 'admin-secret-1'


class Browser:
    """A logged-in user: GETs pages and POSTs their forms from the site."""

    def __init__(self, port, user, password):
        self.port = port
        self.origin = 'http://127.0.0.1:%d' % port
        self.cookie = ''
        r, _ = self.request('POST', '/login', {'user': user, 'password': password, 'reloc': '/'})
        m = re.match(r'(velmor_session=\w+)', r.getheader('Set-Cookie') or '')
        if not m:
            raise RuntimeError('%s did not log in: %d' % (user, r.status))
        self.cookie = m.group(1)

    def request(self, method, path, fields=None, origin=None):
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=15)
        headers = {'Cookie': self.cookie} if self.cookie else {}
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields)
            headers['Content-Type'] = 'application/x-www-form-urlencoded'
            headers['Origin'] = origin or self.origin
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read().decode('utf-8', 'replace')
        c.close()
        return r, data

    def get(self, path):
        r, data = self.request('GET', path)
        if r.status != 200:
            raise AssertionError('GET %s: %d' % (path, r.status))
        return data

    def token(self, path):
        m = re.search(r'name="form_token" value="(\w+)"', self.get(path))
        return m.group(1)

    def upload(self, path, fields, name, data):
        """POSTs a multipart form with one file, as a browser's upload does."""
        boundary = 'velmorTestBoundary'
        parts = [('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (boundary, n, v)).encode()
                 for n, v in list(fields) + [('form_token', self.token(path))]]
        parts.append(('--%s\r\nContent-Disposition: form-data; name="upload"; filename="%s"\r\n'
                      'Content-Type: application/octet-stream\r\n\r\n' % (boundary, name)).encode() + data + b'\r\n')
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=15)
        c.request('POST', path, body=b''.join(parts) + ('--%s--\r\n' % boundary).encode(),
                  headers={'Cookie': self.cookie, 'Origin': self.origin,
                           'Content-Type': 'multipart/form-data; boundary=' + boundary})
        page = c.getresponse().read().decode('utf-8', 'replace')
        c.close()
        return page

    def post(self, path, fields, token=True, origin=None):
        """POSTs `fields` (a list of pairs, in order) to `path` with the token
        its page gave."""
        fields = list(fields)
        if token:
            fields.append(('form_token', self.token(path)))
        r, data = self.request('POST', path, fields, origin)
        if r.status != 200:
            raise AssertionError('POST %s: %d' % (path, r.status))
        return data


def texts(page, css_class):
    """The text of every element of `css_class` in a page (tags dropped)."""
    found = re.findall(r'class="%s"[^>]*>(.*?)</(?:div|p|td)>' % css_class, page, re.S)
    return [re.sub(r'<[^>]+>', '', t).strip() for t in found]


class WebApplications(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.suite = s = Suite(config={'mail.debatch.time': '0', 'mail.domains': 'localhost'})
        cls.addClassCleanup(s.cleanup)
        Suite._run([VELMOR_BIN, '--root', s.root, '--adduser', 'ann', '--password', PASSWORD, '--group', '1'])
        Suite._run([VELMOR_BIN, '--root', s.root, '--adduser', 'bob', '--password', PASSWORD])
        Suite._run([VELMOR_BIN, '--root', s.root, '--adduser', 'dee', '--password', PASSWORD])
        s.start()
        cls.port = s.port('web')
        cls.ann = Browser(cls.port, 'ann', PASSWORD)  # administers (group 1)
        cls.bob = Browser(cls.port, 'bob', PASSWORD)  # does not

    def read(self, relative):
        with open(self.suite.path(relative)) as f:
            return f.read()

    def result(self, page):
        m = re.search(r'id="result"[^>]*data-code="(\d)"', page)
        return int(m.group(1)) if m else None

    def test_an_administrator_creates_a_user_who_logs_in_at_once(self):
        create = [('do', 'create'), ('login', 'cy'), ('password', 'Cy-pass-1'), ('password_vfy', 'Cy-pass-1'),
                  ('real', 'Cy Young'), ('group', '0'), ('dir', 'cy')]
        page = self.ann.post('/admin/users.shtml', create)
        self.assertEqual(self.result(page), 0, page)
        self.assertIn('<td class="login">cy</td>', page)
        pop = poplib.POP3('127.0.0.1', self.suite.port('pop'), timeout=15)
        pop.user('cy')
        pop.pass_('Cy-pass-1')
        self.assertEqual(pop.stat()[0], 0)
        pop.quit()
        imap = imaplib.IMAP4('127.0.0.1', self.suite.port('imap'), timeout=15)
        self.assertEqual(imap.login('cy', 'Cy-pass-1')[0], 'OK')
        imap.logout()
        # She changes her own password with the current one.
        cy = Browser(self.port, 'cy', 'Cy-pass-1')
        fields = [('do', 'password'), ('username', 'cy'), ('password', 'wrong'), ('newpass', 'Cy-pass-2'),
                  ('newpass_vfy', 'Cy-pass-2')]
        self.assertEqual(self.result(cy.post('/admin/password.shtml', fields)), 1)
        fields[2] = ('password', 'Cy-pass-1')
        self.assertEqual(self.result(cy.post('/admin/password.shtml', fields)), 0)
        pop = poplib.POP3('127.0.0.1', self.suite.port('pop'), timeout=15)
        pop.user('cy')
        self.assertTrue(pop.pass_('Cy-pass-2').startswith(b'+OK'))
        pop.quit()
        # Removed, she is gone for the other services too.
        self.ann.post('/admin/users.shtml', [('do', 'manage'), ('remove', 'cy')])
        imap = imaplib.IMAP4('127.0.0.1', self.suite.port('imap'), timeout=15)
        self.assertRaises(imaplib.IMAP4.error, imap.login, 'cy', 'Cy-pass-2')
        imap.shutdown()

    def test_master_configuration_is_saved_and_takes_effect(self):
        page = self.ann.post('/admin/master.shtml', [('do', 'save'), ('server.name', 'hub.example')])
        self.assertIn('<p class="result" id="result">saved</p>', page)
        self.assertIn('value="hub.example"', page)
        self.assertIn('%server.name: hub.example', self.read('config/master'))
        self.assertTrue(smtp_greeting(self.suite.port('smtp')).startswith(b'hub.example '))
        page = self.ann.post('/admin/master.shtml', [('do', 'save'), ('server.name', 'x\n%web.sock.port: 1')])
        self.assertIn('bad value', page)
        self.assertNotIn('%web.sock.port: 1\n', self.read('config/master'))

    def test_an_alias_made_on_the_page_takes_mail_at_once(self):
        fields = [('do', 'alias'), ('old', ''), ('alias', 'team'), ('entry', 'ann'), ('type', 'u'),
                  ('entry', ''), ('type', 'u')]
        page = self.ann.post('/admin/aliases.shtml', fields)
        self.assertEqual(self.result(page), 0)
        self.assertIn('<td class="name">team</td>', page)
        forged = fields[:3] + [('entry', 'ann,root'), ('type', 'u')]
        self.assertEqual(self.result(self.ann.post('/admin/aliases.shtml', forged)), 4)
        self.assertTrue(self.read('config/aliases').startswith('team,ann\n'))  # a new alias comes first
        with smtplib.SMTP('127.0.0.1', self.suite.port('smtp'), timeout=15) as c:
            c.sendmail('someone@example.org', ['team@localhost'], b'Subject: for the team\r\n\r\nhello\r\n')
        inbox = 'home/ann/mail/inbox'

        def delivered():
            self.suite.ctl('maildebatch')
            return os.path.exists(self.suite.path(inbox)) and 'for the team' in self.read(inbox)
        self.assertTrue(wait_for(delivered, timeout=15, interval=0.2))

    def test_news_groups_made_on_the_page_are_served_at_once(self):
        page = self.ann.post('/admin/news.shtml', [('do', 'active'), ('action', 'make'), ('group', 'local.staff'),
                                                   ('expiry', '7'), ('local', '1'), ('post', '1')])
        self.assertEqual(self.result(page), 0)
        self.assertIn('<td class="name">local.staff</td>', page)
        forged = self.ann.post('/admin/news.shtml', [('do', 'active'), ('action', 'make'),
                                                     ('group', 'local.x\n9\tforged\t0\t0\t0\t0\t9')])
        self.assertEqual(self.result(forged), 4)
        nntp = nntplib.NNTP('127.0.0.1', self.suite.port('nntp'), timeout=15)
        names = [g.group for g in nntp.list()[1]]
        self.assertIn('local.staff', names)
        self.assertNotIn('forged', names)
        self.assertIn('\tlocal.staff\t', self.read('news/active'))

        # Two articles, filed by the page's debatch; one deleted, then the group removed with its files.
        for n in (1, 2):
            nntp.post(io.BytesIO(('From: a@example.test\r\nNewsgroups: local.staff\r\nSubject: s%d\r\n'
                                  'Message-ID: <staff%d@example.test>\r\n\r\nbody\r\n' % (n, n)).encode()))
        self.assertEqual(self.result(self.bob.post('/admin/news.shtml', [('do', 'debatch')])), 5)
        self.assertEqual(self.result(self.ann.post('/admin/news.shtml', [('do', 'debatch')])), 0)
        self.assertTrue(wait_for(lambda: nntp.group('local.staff')[3] == 2, timeout=15))
        spool = os.path.dirname(self.suite.path('news/spool/local/staff/1'))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(spool, '2')), timeout=15))
        cases = [([('group', 'local.staff'), ('article', '1')], 0), ([('group', 'local.staff'), ('article', '1')], 4),
                 ([('group', 'local.staff'), ('article', '../active')], 4), ([('group', 'no.such'), ('article', '2')], 4)]
        for fields, code in cases:
            self.assertEqual(self.result(self.ann.post('/admin/news.shtml', [('do', 'article')] + fields)), code, fields)
        self.assertEqual(nntp.group('local.staff')[2:4], (2, 2))
        removal = [('do', 'active'), ('action', 'alter'), ('selected', 'local.staff'), ('action', 'remove')]
        self.assertEqual(self.result(self.ann.post('/admin/news.shtml', removal)), 0)
        self.assertNotIn('\tlocal.staff\t', self.read('news/active'))
        self.assertRaises(nntplib.NNTPTemporaryError, nntp.group, 'local.staff')
        nntp.quit()
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(spool, '2')), timeout=15))

    def test_fetch_clients_are_written_as_the_fetch_writes_them(self):
        new = [('do', 'client'), ('hostname', 'feed.example.org'), ('port', '1190'), ('period', '600'),
               ('username', 'reader'), ('password', 'p@ss:w'), ('dir', ''), ('fetchtype', 'xhdr')]
        page = self.ann.post('/admin/clients.shtml', new)
        self.assertEqual(self.result(page), 0)
        ours = re.search(r'name="client" value="(\d+)">\s*<td>\d+</td><td class="host"><input name="hostname" '
                         r'value="feed.example.org">', page).group(1)
        self.assertIn('<td class="host"><input name="hostname" value="feed.example.org">', page)
        self.assertNotIn('p@ss:w', page)  # a password is never shown
        line = 'reader:p@ss:w@feed.example.org;1190\t0\t600\t0\t0\t00/00/00 00:00.00\t\n'
        self.assertTrue(self.read('news/clients').endswith(line))
        self.assertIn('# Upstream news servers', self.read('news/clients'))  # comments kept
        bad = [('hostname', 'a b'), ('hostname', 'x\ny 0 0 0 0'), ('username', 'a:b'), ('password', 'a b'),
               ('port', '70000'), ('stamp', '1/2'), ('dir', '/srv/../etc'), ('hostname', '-x')]
        for name, value in bad:
            fields = [(n, value if n == name else v) for n, v in new] + ([(name, value)] if name == 'stamp' else [])
            self.assertEqual(self.result(self.ann.post('/admin/clients.shtml', fields)), 4, (name, value))
        self.assertEqual(self.result(self.ann.post('/admin/clients.shtml', new)), 2)  # the same upstream twice
        change = [('do', 'client'), ('client', ours), ('period', '60'), ('fetchtype', 'newnews'),
                  ('stamp', '126/11/07 10:20.30')]
        self.assertEqual(self.result(self.ann.post('/admin/clients.shtml', change)), 0)
        line = 'reader:p@ss:w@feed.example.org;1190\t16\t60\t0\t0\t126/11/07 10:20.30\t\n'
        self.assertTrue(self.read('news/clients').endswith(line))
        self.ann.post('/admin/news.shtml', [('do', 'active'), ('action', 'make'), ('group', 'fetch.me')])
        add = [('do', 'add'), ('add_fetch_list', ours), ('select_fetch.me', '1'), ('select_local.general', '1')]
        self.assertEqual(self.result(self.ann.post('/admin/clients.shtml', add)), 0)
        self.assertEqual(self.read('news/fetch.feed.example.org.1190/fetchlist'), 'fetch.me\t0\nlocal.general\t0\n')
        self.assertEqual(self.result(self.bob.post('/admin/clients.shtml', [('do', 'client'), ('remove', ours)])), 5)
        self.assertEqual(self.result(self.ann.post('/admin/clients.shtml', [('do', 'client'), ('remove', ours)])), 0)
        self.assertNotIn('feed.example.org', self.read('news/clients'))
        self.assertIn('# Upstream news servers', self.read('news/clients'))

    def test_cache_requests_are_kept_in_the_proxy_request_list(self):
        def listed():
            try:
                return [line.split('\t') for line in self.read('proxy/requests').splitlines()]
            except FileNotFoundError:
                return []
        add = [('do', 'edit'), ('old', ''), ('url', 'http://127.0.0.1:9/a'), ('depth', '2'), ('check', '24')]
        page = self.ann.post('/admin/cachereq.shtml', add)
        self.assertEqual(self.result(page), 0)
        self.assertIn('value="http://127.0.0.1:9/a"', page)
        self.assertTrue(wait_for(lambda: [(r[0], r[1], r[3]) for r in listed()] == [('http://127.0.0.1:9/a', '2', '86400')],
                                 timeout=15, interval=0.1))
        for url in ('http://x/\tforged', 'no-scheme', 'http://x/\r\nhttp://y/'):
            self.assertEqual(self.result(self.ann.post('/admin/cachereq.shtml', add[:2] + [('url', url)])), 4, url)
        change = [('do', 'edit'), ('old', 'HTTP://127.0.0.1:9/a'), ('url', 'http://127.0.0.1:9/b'), ('depth', '3'),
                  ('check', '1')]
        self.assertEqual(self.result(self.ann.post('/admin/cachereq.shtml', change)), 0)
        self.assertTrue(wait_for(lambda: [(r[0], r[1], r[3]) for r in listed()] == [('http://127.0.0.1:9/b', '3', '3600')],
                                 timeout=15, interval=0.1))
        self.assertNotIn('class="cachereq"', self.bob.get('/admin/cachereq.shtml'))
        gone = [('do', 'edit'), ('delete', 'on'), ('old', 'http://127.0.0.1:9/b'), ('url', 'http://127.0.0.1:9/b')]
        self.assertEqual(self.result(self.ann.post('/admin/cachereq.shtml', gone)), 0)
        self.assertTrue(wait_for(lambda: listed() == [], timeout=15, interval=0.1))

    def test_forged_and_foreign_forms_change_nothing(self):
        users, tasks, master = self.read('config/users'), self.read('config/schedule'), self.read('config/master')
        forms = [('/admin/users.shtml', [('do', 'create'), ('login', 'eve'), ('password', 'p'),
                                         ('password_vfy', 'p'), ('real', 'Eve'), ('dir', 'eve')]),
                 ('/admin/schedule.shtml', [('do', 'edit'), ('old', ''), ('command', 'touch /tmp/pwned'),
                                            ('mins', '*'), ('hours', '*'), ('wdays', '*'), ('mdays', '*'),
                                            ('months', '*')]),
                 ('/admin/master.shtml', [('do', 'save'), ('server.name', 'evil.example')])]
        for path, fields in forms:
            page = self.ann.post(path, fields, origin='http://evil.example')
            self.assertTrue('Not allowed.' in page or 'refused' in page, path)
            self.ann.post(path, fields, token=False)
        # Values that would add a line or a field to the user or task file.
        forged = [('/admin/users.shtml', [('do', 'create'), ('login', 'eve'), ('password', 'p'),
                                          ('password_vfy', 'p'), ('real', 'Eve\r\nmallory,x,M,/,1'), ('dir', 'eve')]),
                  ('/admin/users.shtml', [('do', 'create'), ('login', 'eve,x'), ('password', 'p'),
                                          ('password_vfy', 'p'), ('real', 'Eve'), ('dir', 'eve')]),
                  ('/admin/users.shtml', [('do', 'create'), ('login', 'eve:1'), ('password', 'p'),
                                          ('password_vfy', 'p'), ('real', 'Eve'), ('dir', '../../etc')]),
                  ('/admin/schedule.shtml', [('do', 'edit'), ('command', 'x\n* * * * * touch /tmp/pwned'),
                                             ('mins', '*'), ('hours', '*'), ('wdays', '*'), ('mdays', '*'),
                                             ('months', '*')])]
        for path, fields in forged:
            self.assertEqual(self.result(self.ann.post(path, fields)), 4, fields)
        # Without misc.config: empty loops, nothing changes.
        page = self.bob.post('/admin/users.shtml', forms[0][1])
        self.assertEqual(self.result(page), 5)
        self.assertNotIn('class="user"', page)
        self.assertNotIn('class="task"', self.bob.get('/admin/schedule.shtml'))
        master_page = re.sub(r'name="(form_token|do)" value="\w+"', '', self.bob.get('/admin/master.shtml'))
        self.assertNotRegex(master_page, r'value="[^"]+"')  # no configuration shown
        self.assertEqual((self.read('config/users'), self.read('config/schedule')), (users, tasks))
        self.assertEqual(self.read('config/master'), master)


    def test_diary_entries_are_added_changed_and_deleted_in_the_planner(self):
        day = '/diary/day.shtml?y=2027&m=2&d=14'
        where = [('do', 'update'), ('y', '2027'), ('m', '2'), ('d', '14'), ('type', '2')]
        page = self.ann.post(day, where + [('hour', '9'), ('min', '5'),
                                           ('data', '<script>alert(1)</script>\r\n100% sure')])
        self.assertIn('Saved.', page)
        self.assertIn('&lt;script&gt;alert(1)&lt;/script&gt;\n100% sure</textarea>', page)
        number = re.search(r'name="enum" value="(\d+)"', page).group(1)
        self.ann.post(day, where + [('enum', number), ('hour', '18'), ('min', '30'), ('data', 'dinner')])
        # A text line that starts with '%' would forge an entry: refused.
        page = self.ann.post(day, where + [('data', 'x\n%09:00 14/02/2027:2:forged')])
        self.assertIn('may not start with a percent sign', page)
        with open(self.suite.path('home/ann/.diary')) as f:
            self.assertEqual(f.read(), '%18:30 14/02/2027:2:dinner\n')

        planner = self.ann.get('/diary/index.shtml?y=2027&m=2')
        self.assertIn('Planner: February 2027', planner)
        rows = re.findall(r'<tr>(.*?)</tr>', planner, re.S)[1:]
        cells = [re.findall(r'class="date"[^>]*>(\d+)<|class="blank"', row) for row in rows]
        self.assertEqual(cells[0], [str(d) for d in range(1, 8)])  # the 1st is a Monday
        self.assertEqual(cells[3], [str(d) for d in range(22, 29)])
        self.assertEqual(len(rows), 7)  # six weeks, and the empty row after the last break
        self.assertEqual(texts(planner, 'entry'), ['18:30 dinner'])
        later = self.ann.get('/diary/index.shtml?y=2027&m=7&go=next')
        self.assertIn('Planner: August 2027', later)  # starts on a Sunday: 31 days in six rows
        self.assertIn('>31</a>', later)

        # Without the token, or from another site's page, nothing changes.
        self.ann.post(day, where + [('enum', number), ('delete', 'on'), ('data', '')], token=False)
        page = self.ann.post(day, where + [('enum', number), ('delete', 'on'), ('data', '')],
                             origin='http://evil.example')
        self.assertIn('dinner', page)
        page = self.ann.post(day, where + [('enum', number), ('delete', 'on'), ('data', '')])
        self.assertNotIn('dinner', page)
        with open(self.suite.path('home/ann/.diary')) as f:
            self.assertEqual(f.read(), '')

    def test_chromium_reads_a_thread_posts_with_a_mail_copy_and_keeps_a_diary(self):
        b = chromium_for(self)
        site = 'http://127.0.0.1:%d' % self.port
        # A thread of its own group, and a signature for the post form.
        page = self.ann.post('/admin/news.shtml', [('do', 'active'), ('action', 'make'), ('group', 'local.chat'),
                                                   ('local', '1'), ('post', '1')])
        self.assertEqual(self.result(page), 0)
        nntp = nntplib.NNTP('127.0.0.1', self.suite.port('nntp'), timeout=15)
        for mid, refs, subject in (('<c1@example.test>', '', 'Lunch'), ('<c2@example.test>', '<c1@example.test>',
                                                                          'Re: Lunch')):
            nntp.post(io.BytesIO(('From: Ann <ann@example.test>\r\nNewsgroups: local.chat\r\nSubject: %s\r\n'
                                  'Message-ID: %s\r\n%s\r\n> where?\r\nSomewhere <b>warm</b>.\r\n'
                                  % (subject, mid, 'References: %s\r\n' % refs if refs else '')).encode()))
        self.suite.ctl('newsdebatch')
        self.assertTrue(wait_for(lambda: nntp.group('local.chat')[3] >= 2, timeout=15))
        with open(self.suite.path('home/dee/.sig'), 'w') as f:
            f.write('Dee </textarea><b>x</b>\n')

        b.login(site, 'dee', PASSWORD, '/news/groups.shtml')
        self.assertTrue(b.url().endswith('/news/groups.shtml'), b.url())
        b.evaluate('[...document.querySelectorAll("tr.group")].find(r => r.textContent.includes("local.chat"))'
                   '.querySelector("input").checked = true')
        b.click('button[value=subscribe]')
        self.assertEqual(self.read('home/dee/.webnewsrc'), 'local.chat:\n')
        b.click('nav a[href="index.shtml"]')
        b.click('a[href="group.shtml?group=local%2echat"]')
        threads = b.evaluate('[...document.querySelectorAll("li.thread")].map(l => l.className + ":" + '
                             'l.querySelector("a").textContent)')
        self.assertEqual(threads, ['thread depth0:Lunch', 'thread depth1:Re: Lunch'])
        b.screenshot('webnews-threads.png')
        b.click('li.thread a')
        self.assertIn('<font color="#cc0000">&gt; where?', b.html())
        self.assertIn('Somewhere &lt;b&gt;warm&lt;/b&gt;.', b.html())
        b.click('#followup')
        body = b.evaluate('document.querySelector("textarea[name=body]").value')
        self.assertEqual(body, '\n-- \nDee </textarea><b>x</b>\n')
        b.fill('input[name=to]', 'bob')
        b.fill('textarea[name=body]', 'Noon suits me.' + body)
        b.click('#post button')
        self.assertEqual(b.evaluate('document.getElementById("result").textContent'), 'Posted.')
        self.suite.ctl('newsdebatch')
        self.assertTrue(wait_for(lambda: nntp.group('local.chat')[3] >= 3, timeout=15))
        head = b'\n'.join(nntp.head(3)[1].lines).decode()
        nntp.quit()
        self.assertIn('References: <c1@example.test>', head)
        # The copy by mail reaches bob with the same Message-ID as the article.
        article_id = re.search(r'Message-ID: (<[^>]+>)', head).group(1)

        def copy():
            self.suite.ctl('maildebatch')
            try:
                return 'Newsgroups: local.chat' in self.read('home/bob/mail/inbox')
            except OSError:
                return False
        self.assertTrue(wait_for(copy, timeout=15, interval=0.2))
        mail = self.read('home/bob/mail/inbox')
        self.assertIn('Message-ID: ' + article_id, mail)
        self.assertIn('Subject: Re: Lunch', mail)
        self.assertIn('Noon suits me.', mail)

        # The diary: an entry added on a day of the planner.
        b.open(site + '/diary/index.shtml?y=2027&m=2')
        b.click('a.date[href$="&d=14"]')
        b.fill('form.add input[name=hour]', '19')
        b.fill('form.add textarea[name=data]', 'Dinner <script>alert(1)</script>')
        b.click('form.add button')
        self.assertEqual(b.evaluate('document.querySelector("form.entry textarea").value'),
                         'Dinner <script>alert(1)</script>')
        self.assertIn('%19:00 14/02/2027:', self.read('home/dee/.diary'))
        b.open(site + '/diary/index.shtml?y=2027&m=2')
        b.screenshot('planner.png')

    def test_distance_converter_and_no_diary_without_a_login(self):
        page = self.ann.get('/diary/convert.shtml?type=distance&num=1000&to=miles')
        self.assertIn('<b id="converted">0.621400</b>', page)
        c = http.client.HTTPConnection('127.0.0.1', self.port, timeout=15)
        c.request('GET', '/diary/index.shtml')
        self.assertEqual(c.getresponse().status, 401)
        c.close()

    def test_news_is_read_in_threads_and_marks_are_kept_in_the_newsrc(self):
        nntp = nntplib.NNTP('127.0.0.1', self.suite.port('nntp'), timeout=15)
        posts = [('<q1@example.test>', '', '<script>alert(1)</script> plans', 'See http://a.example/ <b>now</b>'),
                 ('<q2@example.test>', '<q1@example.test>', 'Re: plans', '> quoted\r\nyes'),
                 ('<q3@example.test>', '', 'Other', 'javascript:alert(2)')]
        for mid, refs, subject, body in posts:
            text = ('From: Ann <ann@example.test>\r\nNewsgroups: local.general\r\nSubject: %s\r\nMessage-ID: %s\r\n'
                    % (subject, mid) + ('References: %s\r\n' % refs if refs else '') + '\r\n' + body + '\r\n')
            nntp.post(io.BytesIO(text.encode()))
        self.suite.ctl('newsdebatch')
        self.assertTrue(wait_for(lambda: nntp.group('local.general')[3] >= 3, timeout=15))
        nntp.quit()

        page = self.ann.post('/news/groups.shtml', [('do', 'subscribe'), ('gr_1', 'on')], token=False)
        self.assertIn('only from this site', page)
        page = self.ann.post('/news/groups.shtml', [('do', 'subscribe'), ('gr_1', 'on')])
        self.assertIn('name="gr_1" checked', page)
        self.assertEqual(self.read('home/ann/.webnewsrc'), 'local.general:\n')
        self.assertIn('<td class="unread">3</td>', self.ann.get('/news/index.shtml'))

        group = self.ann.get('/news/group.shtml?group=local.general')
        threads = re.findall(r'margin-left:(\d)em">\s*<a href="article.shtml\?group=local%2egeneral&amp;art=(\d)">([^<]*)</a>',
                             group)
        self.assertEqual(threads, [('0', '1', '&lt;script&gt;alert(1)&lt;/script&gt; plans'),
                                   ('1', '2', 'Re: plans'), ('0', '3', 'Other')])
        article = self.ann.get('/news/article.shtml?group=local.general&art=1')
        self.assertIn('<a href="http://a.example/">http://a.example/</a> &lt;b&gt;now&lt;/b&gt;', article)
        self.assertNotIn('<script>', article)
        self.assertIn('<a id="next" href="article.shtml?group=local%2egeneral&amp;art=2">', article)
        self.assertNotIn('href="javascript', self.ann.get('/news/article.shtml?group=local.general&art=3'))
        self.assertEqual(self.read('home/ann/.webnewsrc'), 'local.general: 1,3\n')
        self.ann.post('/news/index.shtml', [('do', 'read'), ('gr_1', 'on')])
        self.assertEqual(self.read('home/ann/.webnewsrc'), 'local.general: 1-3\n')
        self.ann.post('/news/index.shtml', [('do', 'unsubscribe'), ('gr_1', 'on')])
        self.assertEqual(self.read('home/ann/.webnewsrc'), 'local.general! 1-3\n')

        # A follow-up from the page, found with nntplib.
        follow = re.search(r'id="followup" href="([^"]+)"', article).group(1).replace('&amp;', '&')
        form = self.ann.get('/news/' + follow)
        self.assertIn('name="references" value="&lt;q1@example.test&gt;"', form)
        page = self.ann.post('/news/post.shtml', [('do', 'post'), ('newsgroups', 'local.general'),
                                                  ('references', '<q1@example.test>'), ('subject', 'Re: plans, caf\u00e9'),
                                                  ('body', 'line one\r\n.starts with a dot\r\n.')])
        self.assertIn('Posted.', page)
        self.suite.ctl('newsdebatch')
        nntp = nntplib.NNTP('127.0.0.1', self.suite.port('nntp'), timeout=15)
        self.assertTrue(wait_for(lambda: nntp.group('local.general')[3] >= 4, timeout=15))
        head = b'\n'.join(nntp.head(4)[1].lines).decode()
        body = nntp.body(4)[1].lines
        nntp.quit()
        self.assertIn('Subject: =?UTF-8?B?', head)
        self.assertIn('References: <q1@example.test>', head)
        self.assertIn('From: ann <ann@', head)
        self.assertRegex(head, r'Message-ID: <[^<>@\s]+@[^<>@\s]+>')
        self.assertEqual(body, [b'line one', b'.starts with a dot', b'.'])

    def test_the_file_manager_stays_inside_the_installation(self):
        def filer(who, fields, **kw):
            page = who.post('/admin/files.shtml', fields, **kw)
            m = re.search(r'id="filer-result">([^<]*)<', page)
            return m.group(1) if m else None, page
        here = [('dir', 'wwwpages')]
        done, _ = filer(self.ann, here + [('do', 'save'), ('filename', 'note.txt'), ('body', '<b>hi</b>\r\nline 2')])
        self.assertEqual(done, 'done')
        self.assertEqual(self.read('wwwpages/note.txt'), '<b>hi</b>\nline 2')
        view = self.ann.get('/admin/files.shtml?dir=wwwpages&do=view&src=note.txt')
        self.assertIn('<pre class="file">&lt;b&gt;hi&lt;/b&gt;\nline 2</pre>', view)
        self.assertIn('src=note%2etxt">note.txt</a>', view)
        self.assertEqual(filer(self.ann, here + [('do', 'rename'), ('src', 'note.txt'), ('dest', 'n2.txt')])[0], 'done')
        self.assertEqual(filer(self.ann, here + [('do', 'copy'), ('src', 'n2.txt'), ('dest', 'n3.txt')])[0], 'done')
        self.assertEqual(filer(self.ann, here + [('do', 'copy'), ('src', 'n2.txt'), ('dest', 'n3.txt')])[0], 'exists')
        page = self.ann.upload('/admin/files.shtml', here + [('do', 'save')], 'up\u00e9.bin', b'\x00\x01<i>')
        self.assertIn('id="filer-result">done<', page)
        with open(self.suite.path('wwwpages/up\u00e9.bin'), 'rb') as f:
            self.assertEqual(f.read(), b'\x00\x01<i>')
        self.assertEqual(filer(self.ann, here + [('do', 'delete'), ('selected', 'n3.txt'), ('selected', 'n2.txt')])[0],
                         'done')
        self.assertEqual([os.path.exists(self.suite.path('wwwpages/' + n)) for n in ('n2.txt', 'n3.txt')], [False, False])
        # Names that lead out of the folder, through a link, or hold what no name may.
        os.symlink('/etc', self.suite.path('wwwpages/etc-link'))
        os.symlink('/etc/passwd', self.suite.path('wwwpages/passwd-link'))
        tricks = [[('dir', '../..'), ('do', 'save'), ('filename', 'x'), ('body', 'x')],
                  [('dir', '/etc'), ('do', 'save'), ('filename', 'x'), ('body', 'x')],
                  [('dir', 'wwwpages/etc-link'), ('do', 'save'), ('filename', 'x'), ('body', 'x')],
                  here + [('do', 'save'), ('filename', '../x'), ('body', 'x')],
                  here + [('do', 'save'), ('filename', 'a\x00b'), ('body', 'x')],
                  here + [('do', 'save'), ('filename', 'passwd-link'), ('body', 'x')],
                  here + [('do', 'rename'), ('src', 'passwd-link'), ('dest', 'p')],
                  here + [('do', 'rename'), ('src', 'index.html'), ('dest', '../../x')],
                  here + [('do', 'delete'), ('selected', '../config/users')]]
        for fields in tricks:
            self.assertEqual(filer(self.ann, fields)[0], 'bad name', fields)
        self.assertNotIn('root:', self.ann.get('/admin/files.shtml?dir=wwwpages&do=view&src=passwd-link'))
        self.assertFalse(os.path.exists(self.suite.path('x')))
        self.assertTrue(os.path.exists(self.suite.path('config/users')))
        # No misc.config, or a form from elsewhere: nothing listed, nothing done.
        result, page = filer(self.bob, here + [('do', 'save'), ('filename', 'b.txt'), ('body', 'x')])
        self.assertEqual((result, 'class="entry"' in page), ('refused', False))
        result, _ = filer(self.ann, here + [('do', 'save'), ('filename', 'b.txt'), ('body', 'x')], origin='http://evil.example')
        self.assertEqual(result, 'refused')
        self.assertFalse(os.path.exists(self.suite.path('wwwpages/b.txt')))

    def test_chromium_drives_the_administration_pages(self):
        b = chromium_for(self)
        site = 'http://127.0.0.1:%d' % self.port
        b.login(site, 'ann', PASSWORD, '/admin/')
        # The shipped forms filled and submitted, one after another.
        steps = [('/admin/users.shtml', 'create', {'login': 'dora', 'real': 'Dora Day', 'password': 'Dora-pass-1',
                                                   'password_vfy': 'Dora-pass-1', 'dir': 'dora'}),
                 ('/admin/schedule.shtml', 'create', {'command': 'newstidy', 'mins': '15', 'hours': '3', 'wdays': '*',
                                                      'mdays': '*', 'months': '*'}),
                 ('/admin/master.shtml', 'master', {'admin.email': 'chief@chromium.example'}),
                 ('/admin/news.shtml', 'create', {'group': 'chromium.talk'}),
                 ('/admin/clients.shtml', 'create', {'hostname': 'up.chromium.example', 'period': '0'})]
        results = []
        for page, form, fields in steps:
            b.open(site + page)
            for name, value in fields.items():
                b.evaluate('document.getElementById(%s).elements[%s].value = %s'
                           % (json.dumps(form), json.dumps(name), json.dumps(value)))
            b.click('#%s button[type=submit]' % form)
            results.append(b.evaluate('(r => r ? (r.dataset.code || r.textContent) : "none")'
                                      '(document.getElementById("result"))'))
        self.assertEqual(results, ['0', '0', 'saved', '0', '0'])
        self.assertIn('\tchromium.talk\t', self.read('news/active'))
        self.assertIn('up.chromium.example;119\t0\t0\t', self.read('news/clients'))
        self.assertRegex(self.read('config/users'), r'(?m)^dora,')
        self.assertIn('newstidy', self.read('config/schedule').splitlines()[0])
        self.assertIn('%admin.email: chief@chromium.example', self.read('config/master'))
        pop = poplib.POP3('127.0.0.1', self.suite.port('pop'), timeout=15)
        pop.user('dora')
        self.assertTrue(pop.pass_('Dora-pass-1').startswith(b'+OK'))
        pop.quit()
        b.open(site + '/admin/users.shtml')
        b.screenshot('admin.png')

if __name__ == '__main__':
    unittest.main()
