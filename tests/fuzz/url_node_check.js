// Compares the URL parser with Node's URL on every file of a corpus, on http and https results:
// node url_node_check.js <url_hrefs tool> <corpus folder>
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const [tool, folder] = process.argv.slice(2);
const files = fs.readdirSync(folder).sort().map((f) => path.join(folder, f)).filter((f) => fs.statSync(f).isFile());
const ours = execFileSync(tool, files, { encoding: 'utf8', maxBuffer: 64 << 20 }).trim().split('\n').map((l) => JSON.parse(l));
const BASE = 'http://user:pass@example.org:8080/a/b/c?q#f';

function node(input, base) {
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : 'other-scheme';
  } catch (e) {
    return null;
  }
}

// The scheme the input names, as the URL parser reads it (after the leading C0 controls and spaces).
function schemeOf(input) {
  const m = /^[\u0000-\u0020]*([A-Za-z][A-Za-z0-9+.\-\t\n\r]*):/.exec(input);
  return m ? m[1].replace(/[\t\n\r]/g, '').toLowerCase() : null;
}

let compared = 0;
const failures = [];
files.forEach((file, i) => {
  // Invalid UTF-8 becomes U+FFFD in both parsers.
  const input = new TextDecoder('utf-8').decode(fs.readFileSync(file));
  const scheme = schemeOf(input);
  const httpInput = scheme === 'http' || scheme === 'https';
  for (const [kind, expected] of [['absolute', node(input)], ['relative', node(input, BASE)]]) {
    const got = ours[i][kind];
    if (expected === 'other-scheme') {
      if (got !== null) failures.push(`${path.basename(file)} ${kind}: ours ${got}, Node another scheme`);
      continue;
    }
    // Out of scope: an input of another scheme that Node refuses (ours refuses every other scheme).
    if (expected === null && got === null) continue;
    if (expected === null && kind === 'absolute' && !httpInput) continue;
    compared++;
    if (got !== expected) failures.push(`${path.basename(file)} ${kind}: ours ${got}, Node ${expected}: ${JSON.stringify(input)}`);
  }
});
console.log(`${compared} results compared over ${files.length} inputs`);
for (const f of failures) console.log(f);
process.exit(failures.length ? 1 : 0);
