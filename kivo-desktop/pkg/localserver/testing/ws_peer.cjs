// A WebSocket peer written on the `ws` package, for the server's tests.
//   node ws_peer.cjs <source dir> <url> <origin or -> <scenario>
// Prints one JSON line per event: {"status"} for a refused handshake,
// {"binary","hex"} per message received, {"close"} with the close code.
// Scenarios: "echo" sends a text and a binary message, then "bye";
// "big" sends one text message of 70,000 bytes.
'use strict';
const path = require('path');
const [sourceDir, url, origin, scenario] = process.argv.slice(2);
const WebSocket = require(path.join(sourceDir, 'kivo-desktop/overlays/web/node_modules/ws'));

const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const ws = new WebSocket(url, origin === '-' ? {} : { origin });
let received = 0;

ws.on('unexpected-response', (req, res) => {
  print({ status: res.statusCode });
  process.exit(0);
});
ws.on('error', (err) => {
  print({ error: String(err.message) });
  process.exit(0);
});
ws.on('open', () => {
  if (scenario === 'echo') {
    ws.send('hello');
    ws.send(Buffer.from([0, 1, 255]));
  } else if (scenario === 'big') {
    ws.send('x'.repeat(70000));
  }
});
ws.on('message', (data, isBinary) => {
  print({ binary: isBinary, hex: Buffer.from(data).toString('hex') });
  if (scenario === 'echo' && ++received === 2) ws.send('bye');
});
ws.on('close', (code) => {
  print({ close: code });
  process.exit(0);
});
