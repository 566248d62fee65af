// A WebSocket server written on the `ws` package, for the client's tests.
//   node ws_server.cjs <source dir> <scenario>
// Listens on 127.0.0.1 at a free port and prints {"port"}, then one JSON line
// per message received ({"text"}) and {"close"} with the close code.
// Scenarios: "echo" answers each text with "echo:<text>" and closes with code
// 4000 after "close-me"; "big" sends one message of 2 MiB on connection;
// "stall" stops reading from the connection (no pongs either); "pause" stops
// reading at the first bytes, prints {"paused"} and reads on once "resume"
// comes on stdin, printing each message's {"length"}; "flood" sends a message
// every millisecond until the connection closes.
'use strict';
const path = require('path');
const [sourceDir, scenario] = process.argv.slice(2);
const { WebSocketServer } = require(path.join(sourceDir, 'kivo-desktop/overlays/web/node_modules/ws'));

const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const paused = [];
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws' });
server.on('listening', () => print({ port: server.address().port }));
server.on('connection', (ws) => {
  if (scenario === 'big') ws.send('x'.repeat(2 * 1024 * 1024));
  if (scenario === 'stall') ws._socket.pause();
  if (scenario === 'pause') {
    ws._socket.once('data', () => {
      ws._socket.pause();
      paused.push(ws._socket);
      print({ paused: true });
    });
  }
  if (scenario === 'flood') {
    const timer = setInterval(() => ws.readyState === ws.OPEN && ws.send('flood'), 1);
    ws.on('close', () => clearInterval(timer));
  }
  ws.on('message', (data) => {
    if (scenario === 'pause') return print({ length: data.length });
    const text = data.toString();
    print({ text });
    if (text === 'close-me') ws.close(4000, 'server close');
    else ws.send('echo:' + text);
  });
  ws.on('close', (code) => print({ close: code }));
});
process.stdin.on('data', (chunk) => {
  if (chunk.toString().includes('resume')) paused.splice(0).forEach((socket) => socket.resume());
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
