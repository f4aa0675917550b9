// The peer of the fan-out benchmark: a minimal broadcast server on Node's `ws` package. It
// accepts any number of WebSockets on a loopback port and sends each entry to every open one as
// one text message, the same JSON object the bot service sends ({"bot_id","level","message",
// "timestamp"}, message "<n> <monotonic ns>"), serialised once per entry.
//
// Prints one JSON line, {"port", "control", "pid"}; then speaks the control protocol of
// bot_fanout_server on its control port ("run <count> <window>", "ack <n>"). Runs until killed.
'use strict';
const net = require('node:net');
const { WebSocketServer } = require('ws');

const botId = process.argv[2] || 'fanout-bot';
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });

let target = 0;
let next = 0;
let acked = 0;
let window = 0;

function fill() {
  while (next < target && next < acked + window) {
    const text = JSON.stringify({
      bot_id: botId,
      level: 'info',
      message: `${next} ${process.hrtime.bigint()}`,
      timestamp: new Date().toISOString(),
    });
    const data = Buffer.from(text);
    for (const ws of wss.clients) ws.send(data, { binary: false });
    next += 1;
  }
}

const control = net.createServer((socket) => {
  socket.setNoDelay(true);
  let pending = '';
  socket.on('data', (chunk) => {
    pending += chunk.toString('latin1');
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const [verb, a, b] = pending.slice(0, end).trim().split(/\s+/);
      pending = pending.slice(end + 1);
      if (verb === 'run') {
        target += Number(a);
        window = Number(b);
      } else if (verb === 'ack') {
        acked = Math.max(acked, Number(a));
      }
    }
    fill();
  });
  socket.on('error', () => {});
});

let listening = 0;
const ready = () => {
  listening += 1;
  if (listening < 2) return;
  console.log(JSON.stringify({ port: wss.address().port, control: control.address().port, pid: process.pid }));
};
wss.on('listening', ready);
control.listen(0, '127.0.0.1', ready);
