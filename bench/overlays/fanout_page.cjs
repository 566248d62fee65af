// One page of the fan-out benchmark: subscribes to every frame and, at the
// end, prints the publish-to-receive latencies (the frame's session time is
// the publisher's monotonic clock) and the worst gap between frames.
//   node fanout_page.cjs <source dir> <url> <frames> <stall: 0|1>
'use strict';
const path = require('path');
const [sourceDir, url, frames, stall] = process.argv.slice(2);
const WebSocket = require(path.join(sourceDir, 'kivo-desktop/overlays/web/node_modules/ws'));
const ws = new WebSocket(url, { origin: 'kivo-widget://stage' });
const latencies = [];
let last = 0n;
let worstGap = 0;
const quantile = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] || 0;
const report = () => {
  latencies.sort((a, b) => a - b);
  process.stdout.write(JSON.stringify({ frames: latencies.length, p50: quantile(0.5), p99: quantile(0.99), worstGap }) + '\n');
  process.exit(0);
};
ws.on('open', () => {
  ws.send(JSON.stringify({ id: 1, type: 'subscribe', channels: ['speed', 'rpm', 'throttle', 'brake'] }));
  if (stall === '1') ws._socket.pause();
  setTimeout(report, 60000);
});
ws.on('message', (data, isBinary) => {
  if (!isBinary) {
    if (stall !== '1') process.stdout.write('ready\n');
    return;
  }
  const bytes = Buffer.from(data);
  if (bytes.toString('latin1', 0, 4) !== 'FRM1') return;  // a comparison lap
  const now = process.hrtime.bigint();
  const sent = bytes.readDoubleLE(12);
  latencies.push(Number(now) / 1e6 - sent * 1e3);
  if (last !== 0n) worstGap = Math.max(worstGap, Number(now - last) / 1e6);
  last = now;
  if (latencies.length >= Number(frames)) report();
});
ws.on('error', () => process.exit(1));
