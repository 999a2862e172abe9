"""A private INN news server (innd, with nnrpd for readers) for the tests and
benchmarks: its configuration, database, spool and logs in a scratch
folder, listening on 127.0.0.1 and a free port. The system's own news
service is never touched.

    inn = Inn()
    host, port = inn.start(groups=['local.test'], users={'ann': 'secret'})
    inn.post(b'From: ...\\r\\nNewsgroups: local.test\\r\\nMessage-ID: <a@b>\\r\\n...')
    ... read from host:port (MODE READER, AUTHINFO ann secret) ...
    inn.stop()

Connections from loopback are feeds (IHAVE) until they say MODE READER,
which hands them to nnrpd. With `users`, readers log in through ckpasswd
(AUTHINFO USER/PASS); without, every loopback reader may read and post.
innd runs as the user news: started by root, the folder is given to news
first. Anyone else but news cannot run it (available() says so).
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import free_port

INN_BIN = '/usr/lib/news/bin'
INND = os.path.join(INN_BIN, 'innd')
SYSTEM_CONF = '/etc/news/inn.conf'


def _news_user():
    try:
        return pwd.getpwnam('news')
    except KeyError:
        return None


def available():
    """innd is installed and this user can run it (root or news)."""
    news = _news_user()
    return (os.path.exists(INND) and os.path.exists(SYSTEM_CONF) and news is not None
            and os.geteuid() in (0, news.pw_uid))


def _unstuffed_ihave(article):
    """The article as sent after IHAVE: CRLF lines, dots doubled, the end line."""
    text = article.replace(b'\r\n', b'\n').replace(b'\n', b'\r\n')
    if not text.endswith(b'\r\n'):
        text += b'\r\n'
    lines = [b'.' + l if l.startswith(b'.') else l for l in text.split(b'\r\n')]
    return b'\r\n'.join(lines) + b'.\r\n'


class Inn:
    def __init__(self):
        self.work = None
        self.proc = None
        self.host = '127.0.0.1'
        self.port = 0

    # -- set-up -------------------------------------------------------------

    def start(self, groups=('local.test',), users=None, timeout=30):
        """Starts innd with these groups (posting allowed) and, when `users`
        ({name: password}) is given, readers that must log in; returns
        (host, port)."""
        if not available():
            raise RuntimeError('innd is not installed or cannot run as this user')
        self.work = tempfile.mkdtemp(prefix='velmor-inn-')
        os.chmod(self.work, 0o755)
        w = self.work
        for d in ('etc', 'db', 'log', 'run', 'tmp', 'http', 'spool/articles', 'spool/overview',
                  'spool/incoming', 'spool/outgoing', 'spool/archive'):
            os.makedirs(os.path.join(w, d), exist_ok=True)
        for name in os.listdir('/etc/news'):
            source = os.path.join('/etc/news', name)
            if os.path.isfile(source):
                shutil.copyfile(source, os.path.join(w, 'etc', name))
        self._write('etc/newsfeeds', 'ME:*::\n')
        self._write('etc/incoming.conf', 'peer ME {\n  hostname: "localhost, 127.0.0.1"\n}\n')
        self._write('etc/readers.conf', self._readers(users))
        self._write('etc/expire.ctl', '/remember/:11\n*:A:never:never:never\n')
        self._write('db/active', ''.join('%s 0000000000 0000000001 %s\n' % (g, f) for g, f in
                                         [('control', 'n'), ('control.cancel', 'n'), ('junk', 'n')] +
                                         [(g, 'y') for g in groups]))
        self._write('db/newsgroups', ''.join('%s\tGroup %s.\n' % (g, g) for g in groups))
        for name in ('db/active.times', 'db/history'):
            self._write(name, '')
        news = _news_user()
        if os.geteuid() == 0:
            for top, dirs, files in os.walk(w):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    os.chown(name, news.pw_uid, news.pw_gid)
        # A free port can be taken by another test between the choice and
        # the bind: a start that ends at once chooses again.
        for attempt in range(3):
            self.port = free_port()
            self._write('etc/inn.conf', self._inn_conf())
            if attempt == 0:
                self._run('makedbz', '-i', '-o', cwd=os.path.join(w, 'db'))
            if self._start_innd(timeout, last=attempt == 2):
                return self.host, self.port
        raise RuntimeError('innd did not start')

    def _readers(self, users):
        if not users:
            return ('auth "loopback" {\n  hosts: "localhost, 127.0.0.1, ::1"\n  default: "<local>"\n}\n'
                    'access "loopback" {\n  users: "<local>"\n  newsgroups: "*"\n  access: RPA\n}\n')
        lines = []
        for name, password in users.items():
            hashed = subprocess.run(['openssl', 'passwd', '-6', '-stdin'], input=password.encode(),
                                    capture_output=True, check=True).stdout.decode().strip()
            lines.append('%s:%s\n' % (name, hashed))
        self._write('etc/passwd.nntp', ''.join(lines))
        return ('auth "users" {\n  auth: "ckpasswd -f %s/etc/passwd.nntp"\n}\n'
                'access "users" {\n  users: "*"\n  newsgroups: "*"\n  access: RPA\n}\n' % self.work)

    def _inn_conf(self):
        w = self.work
        keys = {
            'pathdb': w + '/db', 'pathetc': w + '/etc', 'pathlog': w + '/log', 'pathrun': w + '/run',
            'pathspool': w + '/spool', 'patharticles': w + '/spool/articles',
            'pathoverview': w + '/spool/overview', 'pathincoming': w + '/spool/incoming',
            'pathoutgoing': w + '/spool/outgoing', 'patharchive': w + '/spool/archive',
            'pathtmp': w + '/tmp', 'pathhttp': w + '/http', 'pathfilter': w + '/etc/filter',
            'port': str(self.port), 'nnrpdpostport': str(self.port), 'bindaddress': self.host,
            'pathhost': 'inn.test', 'domain': 'localdomain', 'organization': '"Test site"',
            # Old test articles are welcome, no load stops readers, no
            # watcher, no signature checks, no article size limit.
            'artcutoff': '0', 'nnrpdloadlimit': '0', 'doinnwatch': 'false', 'pgpverify': 'false',
            'maxartsize': '0', 'localmaxartsize': '0', 'logipaddr': 'false',
        }
        with open(SYSTEM_CONF) as f:
            lines = [l for l in f.read().splitlines()
                     if not (re.match(r'^#?\s*([a-z0-9]+):', l) and re.match(r'^#?\s*([a-z0-9]+):', l).group(1) in keys)]
        return '\n'.join(lines + ['%s: %s' % kv for kv in keys.items()]) + '\n'

    def _write(self, relative, text):
        path = os.path.join(self.work, relative)
        with open(path, 'w') as f:
            f.write(text)
        news = _news_user()
        if os.geteuid() == 0 and news:
            os.chown(path, news.pw_uid, news.pw_gid)

    def _env(self):
        return dict(os.environ, INNCONF=os.path.join(self.work, 'etc/inn.conf'))

    def _run(self, tool, *args, cwd=None):
        done = subprocess.run([os.path.join(INN_BIN, tool)] + list(args), env=self._env(), cwd=cwd or self.work,
                              capture_output=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError('%s failed: %s' % (tool, (done.stdout + done.stderr).decode(errors='replace')))
        return done

    def _start_innd(self, timeout, last):
        output = os.path.join(self.work, 'innd.out')
        with open(output, 'ab') as out:
            # -d keeps it in the foreground with its log on the output file;
            # -c 0 takes articles of any age.
            self.proc = subprocess.Popen([INND, '-d', '-c', '0'], env=self._env(), cwd=self.work,
                                         stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection((self.host, self.port), timeout=2) as s:
                    if s.recv(512).startswith(b'200'):
                        return True
            except OSError:
                pass
            ended = self.proc.poll() is not None
            if ended and not last:
                return False
            if ended or time.monotonic() > deadline:
                with open(output, errors='replace') as f:
                    said = f.read()
                self.stop()
                raise RuntimeError('innd did not start on port %d:\n%s' % (self.port, said))
            time.sleep(0.1)

    # -- use ----------------------------------------------------------------

    def post(self, article):
        """Files one article through innd (IHAVE, as a peer would); a Path
        and a Date are added when missing. Returns the reply line."""
        head = article.split(b'\r\n\r\n', 1)[0] if b'\r\n\r\n' in article else article.split(b'\n\n', 1)[0]
        found = re.search(rb'(?im)^Message-ID:\s*(<[^>\s]+>)', head)
        if not found:
            raise ValueError('the article needs a Message-ID')
        extra = b''
        if not re.search(rb'(?im)^Path:', head):
            extra += b'Path: not-for-mail\r\n'
        if not re.search(rb'(?im)^Date:', head):
            extra += b'Date: ' + time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime()).encode() + b'\r\n'
        with socket.create_connection((self.host, self.port), timeout=30) as s:
            f = s.makefile('rb')
            f.readline()
            s.sendall(b'IHAVE ' + found.group(1) + b'\r\n')
            reply = f.readline()
            if reply.startswith(b'335'):
                s.sendall(_unstuffed_ihave(extra + article))
                reply = f.readline()
            s.sendall(b'QUIT\r\n')
        return reply.decode('latin-1').strip()

    def path(self, relative):
        return os.path.join(self.work, relative)

    def stop(self):
        """Ends innd (and the folder with it); safe to call twice."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        if self.work and not os.environ.get('VELMOR_KEEP_INN'):
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
