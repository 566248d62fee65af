// A stand-in for the overlay host's page bridge, injected before the page's
// scripts: it answers queries as the host does and lets the test push
// "layout" and "settings" messages.
export const BRIDGE_SHIM = `(() => {
  const bridge = { queries: [], subscriber: null, lastLayout: null, instances: new Set() };
  window.kivoBridge = bridge;
  const later = (fn) => setTimeout(fn, 0);
  window.kivoQuery = ({ request, persistent = false, onSuccess, onFailure }) => {
    let msg = null;
    try { msg = JSON.parse(request); } catch {}
    const type = msg && typeof msg === "object" && typeof msg.type === "string" ? msg.type : "";
    bridge.queries.push({ type, persistent, msg });
    if (type === "stage" && persistent) {
      bridge.subscriber = onSuccess;
      if (bridge.lastLayout) later(() => onSuccess(bridge.lastLayout));
    } else if (type === "requestSize") {
      const ok = bridge.instances.has(String(msg.instance ?? "")) && Math.trunc(Number(msg.width) || 0) > 0 && Math.trunc(Number(msg.height) || 0) > 0;
      later(() => ok ? onSuccess("{}") : onFailure(1, "unknown instance or bad size"));
    } else if (type === "interactive") {
      const ok = bridge.instances.has(String(msg.instance ?? ""));
      later(() => ok ? onSuccess("{}") : onFailure(1, "unknown instance"));
    } else {
      later(() => onFailure(2, "unknown query"));
    }
    return bridge.queries.length;
  };
  window.kivoQueryCancel = () => {};
  bridge.push = (message) => {
    const text = typeof message === "string" ? message : JSON.stringify(message);
    if (message && message.type === "layout") {
      bridge.lastLayout = text;
      for (const w of message.widgets) bridge.instances.add(w.instance);
    }
    if (bridge.subscriber) bridge.subscriber(text);
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.kivoFrames = 0;
  window.kivoRawRaf = raf;
  window.requestAnimationFrame = (cb) => { window.kivoFrames++; return raf(cb); };
})();`;
