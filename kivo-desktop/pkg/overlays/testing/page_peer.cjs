// An overlay page stand-in on the `ws` package, for the data server's tests.
//   node page_peer.cjs <source dir> <url> <origin or -> <messages JSON> <count> [brief]
// Sends each message on opening: a string goes as text, {"hex"} as binary,
// {"repeat","times"} as one text of that string repeated. Prints one JSON line
// per event: {"open"}, {"status"} for a refused handshake, {"text"} or
// {"hex"} per message received, {"close"}; ends after <count> messages. With
// "brief", a binary message prints only its first 16 bytes and its "size".
'use strict';
const path = require('path');
const [sourceDir, url, origin, messages, count, brief] = process.argv.slice(2);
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
  print({ open: true });
  for (const m of JSON.parse(messages)) {
    if (typeof m === 'string') ws.send(m);
    else if (m.hex !== undefined) ws.send(Buffer.from(m.hex, 'hex'));
    else ws.send(m.repeat.repeat(m.times));
  }
  if (Number(count) === 0) ws.close();
});
ws.on('message', (data, isBinary) => {
  const bytes = Buffer.from(data);
  if (!isBinary) print({ text: data.toString() });
  else if (brief === 'brief') print({ hex: bytes.subarray(0, 16).toString('hex'), size: bytes.length });
  else print({ hex: bytes.toString('hex') });
  if (++received === Number(count)) ws.close();
});
ws.on('close', (code) => {
  print({ close: code });
  process.exit(0);
});
