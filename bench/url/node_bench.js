// The Node side of url_bench: reads the corpus file given (one URL per line), then times one
// pass of `new URL(s).href` over it for each line it reads on stdin, and writes the pass's
// nanoseconds as a line. Driven round by round, so that its rounds interleave with the other
// side's and both see the same machine load.
'use strict';
const fs = require('fs');
const readline = require('readline');
const urls = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
let sink = 0;
function round() {
  const start = process.hrtime.bigint();
  for (let i = 0; i < urls.length; i++) sink += new URL(urls[i]).href.length;
  return Number(process.hrtime.bigint() - start);
}
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', () => process.stdout.write(`${round()}\n`));
lines.on('close', () => {
  if (sink === 0) process.exitCode = 1;
});
