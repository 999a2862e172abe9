"""Debian's headless chromium driven over its DevTools pipe (no websocket,
no browser download): one page (tab) that a test loads, clicks and types
into through scripts it evaluates, and photographs.

    with cdp.Browser() as page:                    # skips the test without chromium
        page.go('http://127.0.0.1:8080/login')
        page.run("document.forms[0].submit()"); page.wait_for("location.pathname == '/'")
        page.screenshot('/tmp/page.png')
"""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest


class Browser:
    def __init__(self, width=1000, height=700):
        self.size = (width, height)
        self.proc = None
        self.session = None
        self.next_id = 0
        self.pending = b''

    def __enter__(self):
        chromium = shutil.which('chromium')
        if not chromium:
            raise unittest.SkipTest('no chromium')
        self.profile = tempfile.TemporaryDirectory(prefix='velmor-chromium-', ignore_cleanup_errors=True)
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # The pipe is the browser's fds 3 (commands in) and 4 (answers out).
        command = [chromium, '--headless', '--no-sandbox', '--disable-gpu', '--hide-scrollbars',
                   '--remote-debugging-pipe', '--user-data-dir=' + self.profile.name,
                   '--window-size=%d,%d' % self.size, 'about:blank']
        self.proc = subprocess.Popen(
            ['bash', '-c', 'exec "$@" 3<&%d 4>&%d' % (to_chrome_r, from_chrome_w), 'chromium'] + command,
            pass_fds=(to_chrome_r, from_chrome_w), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        target = self.call('Target.createTarget', url='about:blank', session=False)['targetId']
        self.session = self.call('Target.attachToTarget', targetId=target, flatten=True, session=False)['sessionId']
        self.call('Page.enable')
        return self

    def __exit__(self, *exc):
        try:  # a browser that closes itself takes its helper processes along
            self.call('Browser.close', session=False, timeout=10)
            self.proc.wait(30)
        except (RuntimeError, OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(30)
        os.close(self.to_chrome)
        os.close(self.from_chrome)
        self.profile.cleanup()

    def call(self, method, session=True, timeout=60, **params):
        """A command's result (an error raises)."""
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params}
        if session:
            message['sessionId'] = self.session
        os.write(self.to_chrome, json.dumps(message).encode() + b'\0')
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b'\0' in self.pending:
                line, self.pending = self.pending.split(b'\0', 1)
                answer = json.loads(line)
                if answer.get('id') == self.next_id:
                    if 'error' in answer:
                        raise RuntimeError('%s: %s' % (method, answer['error']))
                    return answer.get('result', {})
            chunk = os.read(self.from_chrome, 1 << 16)
            if not chunk:
                break
            self.pending += chunk
        raise RuntimeError('no answer to ' + method)

    def run(self, script):
        """The value of a script evaluated in the page."""
        result = self.call('Runtime.evaluate', expression=script, returnByValue=True, awaitPromise=True)
        if 'exceptionDetails' in result:
            raise RuntimeError('%s: %s' % (script, result['exceptionDetails']))
        return result['result'].get('value')

    def wait_for(self, script, timeout=30):
        """Polls until the script's value is true (a page being loaded counts as not yet)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.run('document.readyState == "complete" && (%s)' % script):
                    return True
            except RuntimeError:
                pass  # the page went away under the script: a new one loads
            time.sleep(0.1)
        return False

    def go(self, url):
        self.call('Page.navigate', url=url)
        return self.wait_for('location.href == %s' % json.dumps(url))

    def text(self):
        return self.run('document.body ? document.body.innerText : ""') or ''

    def screenshot(self, path):
        data = self.call('Page.captureScreenshot', format='png')['data']
        with open(path, 'wb') as f:
            f.write(base64.b64decode(data))
