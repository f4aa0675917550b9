// Times `new URL(s).href` over the corpus file given (one URL per line), on one core, and
// prints the best of several rounds as JSON: {"urls": n, "ns_per_url": x}.
'use strict';
const fs = require('fs');
const urls = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const rounds = Number(process.argv[3] || 5);
let sink = 0;
let best = Infinity;
for (let r = 0; r < rounds + 1; r++) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < urls.length; i++) sink += new URL(urls[i]).href.length;
  const ns = Number(process.hrtime.bigint() - start);
  if (r > 0) best = Math.min(best, ns);  // the first round warms the JIT up
}
console.log(JSON.stringify({ urls: urls.length, ns_per_url: best / urls.length, sink }));
