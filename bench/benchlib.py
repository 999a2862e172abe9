"""What every Python benchmark shares: which velmor it runs, its smoke mode,
medians, and the one last line that carries its ratios.

Import it before the tests' harness: it settles VELMOR_BIN first.

- The velmor measured is VELMOR_BIN (with VELMORCTL_BIN beside it) when
  given, else an optimised build made here (build-bench, Release): never
  the sanitizer build the tests use.
- BENCH_SMOKE=1 is the smoke mode: tiny sizes and one round, a few
  seconds, so the test command can show that the benchmark still runs.
- The last line printed is "ratios <bench>: name=value ...", the same shape
  for every benchmark.
"""

import os
import statistics
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMOKE = os.environ.get('BENCH_SMOKE') == '1'


def release_build():
    """Builds velmor and velmorctl without sanitizers (Release) in
    build-bench; returns the folder."""
    build = os.environ.get('BUILD', os.path.join(TOP, 'build-bench'))
    subprocess.run(['cmake', '-S', TOP, '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
                    '-DVELMOR_TESTS=OFF'], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['ninja', '-C', build, '-j2', 'velmor', 'velmorctl'], check=True, stdout=subprocess.DEVNULL)
    return build


if not os.environ.get('VELMOR_BIN'):
    _build = release_build()
    os.environ['VELMOR_BIN'] = os.path.join(_build, 'velmor')
    os.environ['VELMORCTL_BIN'] = os.path.join(_build, 'velmorctl')
elif not os.environ.get('VELMORCTL_BIN'):
    os.environ['VELMORCTL_BIN'] = os.path.join(os.path.dirname(os.environ['VELMOR_BIN']), 'velmorctl')
sys.path.insert(0, os.path.join(TOP, 'tests'))


def sized(name, normal, smoke):
    """The environment's value of `name`, else the normal or the smoke size."""
    return int(os.environ.get(name, smoke if SMOKE else normal))


ROUNDS = sized('BENCH_ROUNDS', 3, 1)


def median(values):
    return statistics.median(values)


def ratios(bench, values):
    """The last line: the benchmark's ratios ({name: value}), fixed in shape."""
    print('ratios %s: %s' % (bench, ' '.join('%s=%.4g' % (k, v) for k, v in values.items())), flush=True)
