#!/usr/bin/env python3
"""A fuzz target's finding reaches the end of a test run's output: run_fuzzer.sh
keeps the progress lines out and the exit status in, and test_summary.py ends
with each failed target's verdict and input in base64."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# A stand-in fuzzer: thousands of progress lines, a dictionary line (sh's echo
# makes its \001 a raw byte, so the log is not plain text), then a crash.
FUZZER = '''#!/bin/sh
i=0
while [ $i -lt 5000 ]; do echo "#$i	NEW    cov: 1 ft: 1 corp: 1/1b"; i=$((i + 1)); done
echo '"\\001\\000" # Uses: 3'
echo '==1== ERROR: libFuzzer: deadly signal'
echo 'SUMMARY: libFuzzer: deadly signal'
echo 'Base64: eHggYQ=='
exit 77
'''

REPORT = '''<?xml version="1.0"?><testsuite>
<testcase name="fuzz_good" time="8" status="run"><system-out>Done 9 runs</system-out></testcase>
<testcase name="fuzz_bad" time="3" status="fail"><failure message="x"/><system-out>INFO: seeds
SUMMARY: libFuzzer: deadly signal
Base64: eHggYQ==
stat::number_of_executed_units: 9
</system-out></testcase>
<testcase name="core_tests" time="1" status="run"/></testsuite>'''


class FuzzReport(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ['rm', '-rf', self.dir])

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, 'w') as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_a_failing_target_shows_its_finding_and_keeps_its_status(self):
        fuzzer = self.write('fuzz_x', FUZZER, 0o755)
        run = subprocess.run(['sh', os.path.join(HERE, 'run_fuzzer.sh'), fuzzer, '1', os.path.join(self.dir, 'corpus')],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 77)
        self.assertNotIn('NEW', run.stdout)
        self.assertNotIn('# Uses:', run.stdout)
        self.assertTrue(run.stdout.endswith('Base64: eHggYQ==\n'), run.stdout)
        self.assertIn('#4999', open(os.path.join(self.dir, 'corpus.log')).read())

    def test_the_summary_ends_with_each_failed_targets_input(self):
        for report, code, end in ((REPORT, 1, 'fuzz_bad found:\n  SUMMARY: libFuzzer: deadly signal\n'
                                               '  Base64: eHggYQ==\n1 of 2 areas failed\n'),
                                  (REPORT.replace('status="fail"><failure message="x"/>', 'status="run">'), 0,
                                   '8.0 s\nEvery area passed\n')):
            run = subprocess.run([sys.executable, os.path.join(HERE, 'test_summary.py'), self.write('r.xml', report)],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, code, run.stdout)
            self.assertTrue(run.stdout.endswith(end), run.stdout)


if __name__ == '__main__':
    unittest.main()
