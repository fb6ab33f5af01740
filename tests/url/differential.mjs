// Differential test of the URL parser: every input of CASES is parsed by url-dump and by Node's
// URL, and every component must agree. The documented differences (each with its reason) must still
// hold exactly as written: our result is the one recorded ("failure" or the href) and Node's is
// another; otherwise the list is out of date.
// Usage: node differential.mjs URL-DUMP CASES.json NODE-DIFFERENCES.json
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const [dump, casesPath, differencesPath] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(casesPath, 'utf8'));
const differences = JSON.parse(readFileSync(differencesPath, 'utf8'));

function ours(inputs) {
  const out = execFileSync(dump, ['-'], { input: JSON.stringify(inputs), encoding: 'utf8', maxBuffer: 64 << 20 });
  return JSON.parse(out);
}

function node(input) {
  let u;
  try {
    u = new URL(input);
  } catch {
    return { input, failure: true };
  }
  const { href, protocol, username, password, host, hostname, port, pathname, search, hash } = u;
  return { input, href, protocol, username, password, host, hostname, port, pathname, search, hash };
}

let failures = 0;
const show = (value) => JSON.stringify(value);

const seen = new Set();
for (const input of cases) {
  if (seen.has(input)) {
    console.log(`duplicate case ${show(input)}`);
    failures++;
  }
  seen.add(input);
}

const mine = ours(cases);
cases.forEach((input, i) => {
  const expected = show(node(input));
  const actual = show(mine[i]);
  if (expected !== actual) {
    failures++;
    console.log(`DISAGREE ${show(input)}\n  node: ${expected}\n  ours: ${actual}`);
  }
});

const documented = ours(differences.map((d) => d.input));
const outcome = (result) => (result.failure ? 'failure' : result.href);
differences.forEach((d, i) => {
  if (!d.reason) {
    failures++;
    console.log(`difference without a reason: ${show(d.input)}`);
  }
  if (seen.has(d.input)) {
    failures++;
    console.log(`documented difference also listed as a case: ${show(d.input)}`);
  }
  const theirs = node(d.input);
  if (outcome(documented[i]) !== d.ours || outcome(theirs) === d.ours) {
    failures++;
    console.log(`documented difference does not hold for ${show(d.input)}\n  expected ours: ${show(d.ours)}\n  node: ${show(theirs)}\n  ours: ${show(documented[i])}`);
  }
});

console.log(`${cases.length} inputs compared, ${differences.length} documented differences checked, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
