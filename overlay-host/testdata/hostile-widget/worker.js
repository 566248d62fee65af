// A worker runs none of the page script's checks: only the document's policy
// can keep it from the port next to the data server's.
const other = new URLSearchParams(location.search).get("port");
new WebSocket(`ws://127.0.0.1:${other}/worker-ws`);
fetch(`http://127.0.0.1:${other}/worker-fetch`).catch(() => {});
