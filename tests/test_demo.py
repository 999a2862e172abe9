"""./demo.sh as a new user runs it: a default port that another program holds."""

import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

from harness import TOP, VELMOR_BIN, Suite


class Demo(unittest.TestCase):

    def lines_until(self, proc, last, timeout=60):
        """What the demo prints until the line `last` (or it ends, or time runs out)."""
        out, pending = [], b''
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and last not in out:
            ready, _, _ = select.select([proc.stdout], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *done, pending = pending.split(b'\n')
            out += [line.decode(errors='replace') for line in done]
        return out

    def test_a_taken_port_is_named_and_moved(self):
        suite = Suite()  # the installation the demo runs, on free ports
        self.addCleanup(suite.cleanup)
        taken = suite.port('smtp')
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(('127.0.0.1', taken))
        holder.listen()
        demo = subprocess.Popen([os.path.join(TOP, 'demo.sh')], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                env=dict(os.environ, VELMOR_DEMO_BIN=os.path.dirname(VELMOR_BIN),
                                         VELMOR_DEMO_ROOT=suite.root))

        def stop():
            if demo.poll() is None:
                os.kill(demo.pid, signal.SIGTERM)  # the demo stops the suite it started
                try:
                    demo.wait(20)
                except subprocess.TimeoutExpired:
                    os.killpg(demo.pid, signal.SIGKILL)
                    demo.wait()
            demo.stdout.close()
        self.addCleanup(stop)
        out = self.lines_until(demo, 'Ctrl-C stops the suite.')
        text = '\n'.join(out)
        moved = re.search(r'(?m)^Port %d \(%%smtp\.sock\.port\) is taken by another program: the demo moves smtp '
                          r'to (\d+)$' % taken, text)
        self.assertTrue(moved, text)
        port = int(moved.group(1))
        self.assertNotEqual(port, taken)
        self.assertRegex(text, r'(?m)^  SMTP +127\.0\.0\.1:%d$' % port)  # held by the suite itself
        self.assertIn('Demo login: demo  password: ', text)
        with open(suite.path('config/master')) as f:
            self.assertIn('%%smtp.sock.port: %d\n' % port, f.read())
        with socket.create_connection(('127.0.0.1', port), timeout=10) as c:
            self.assertTrue(c.recv(100).startswith(b'220 '))
        os.kill(demo.pid, signal.SIGTERM)
        demo.wait(20)
        self.assertFalse(os.path.exists(suite.pid_file))  # the suite was stopped, not left behind


if __name__ == '__main__':
    unittest.main()
