// One page of the fan-out benchmark: subscribes to every frame and, at the
// end, prints each frame's sequence number and publish-to-receive latency in
// ms (the frame's session time is the publisher's monotonic clock, which
// hrtime reads too), and the worst gap between frames.
//   node fanout_page.cjs <source dir> <address fd> <frames> <stall: 0|1>
// The address, with the run's token, is read from the inherited descriptor
// to its end: it is on no command line.
'use strict';
const fs = require('fs');
const path = require('path');
const [sourceDir, addressFd, frames, stall] = process.argv.slice(2);
const url = fs.readFileSync(Number(addressFd), 'utf8');
const WebSocket = require(path.join(sourceDir, 'kivo-desktop/overlays/web/node_modules/ws'));
const ws = new WebSocket(url, { origin: 'kivo-widget://stage' });
const sequences = [];
const latencies = [];
let last = 0n;
let worstGap = 0;
const report = () => {
  process.stdout.write(JSON.stringify({ sequences, latencies, worstGap }) + '\n');
  process.exit(0);
};
ws.on('open', () => {
  ws.send(JSON.stringify({ id: 1, type: 'subscribe', channels: ['speed', 'rpm', 'throttle', 'brake'] }));
  if (stall === '1') ws._socket.pause();
  setTimeout(report, 60000);
});
ws.on('message', (data, isBinary) => {
  const now = process.hrtime.bigint();
  if (!isBinary) {
    if (stall !== '1') process.stdout.write('ready\n');
    return;
  }
  if (data.toString('latin1', 0, 4) !== 'FRM1') return;  // a comparison lap
  sequences.push(data.readUInt32LE(8));
  latencies.push(Number(now) / 1e6 - data.readDoubleLE(12) * 1e3);
  if (last !== 0n) worstGap = Math.max(worstGap, Number(now - last) / 1e6);
  last = now;
  if (latencies.length >= Number(frames)) report();
});
ws.on('error', () => process.exit(1));
