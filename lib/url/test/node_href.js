// Reads "hex-input [hex-base]" lines, prints one JSON value per line: the href that Node's URL
// gives, or null when it throws. The bytes are decoded as Node decodes UTF-8 (invalid sequences
// become U+FFFD), which is what the parser under test must do with them too.
'use strict';
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0 || false);
const out = [];
for (const line of lines) {
  const [inputHex, baseHex] = line.split(' ');
  const input = Buffer.from(inputHex, 'hex').toString('utf8');
  const base = baseHex === undefined ? undefined : Buffer.from(baseHex, 'hex').toString('utf8');
  let href = null;
  try {
    href = new URL(input, base).href;
  } catch (e) {
    href = null;
  }
  out.push(JSON.stringify(href));
}
fs.writeFileSync(process.argv[3], out.join('\n') + '\n');
