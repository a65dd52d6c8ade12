// Runs the import lint, the unit tests and then the browser tests, and ends with one summary line per suite.
// Exits non-zero when any fails.
import { spawnSync } from 'node:child_process';

const suites = [
  ['UI import direction (eslint)', ['run', '--silent', 'lint']],
  ['UI unit tests (vitest)', ['run', '--silent', 'test']],
  ['UI browser tests (chromium)', ['run', '--silent', 'test:e2e']],
];

const results = suites.map(([name, args]) => {
  console.log(`\n== ${name}`);
  const started = Date.now();
  const run = spawnSync('npm', args, { stdio: 'inherit' });
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  const ok = run.status === 0;
  return { name, ok, detail: ok ? `passed in ${seconds} s` : `FAILED (exit status ${run.status ?? run.signal}) after ${seconds} s` };
});

console.log('\n== UI test summary');
for (const { name, detail } of results) console.log(`${name}: ${detail}`);
const failed = results.filter((r) => !r.ok).length;
console.log(failed === 0 ? 'all UI tests passed' : `${failed} UI test suite(s) failed`);
process.exit(failed === 0 ? 0 : 1);
