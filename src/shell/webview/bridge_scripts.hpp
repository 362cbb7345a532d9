#pragma once
// The two scripts the bridge injects into every frame of the app origin: the relay, in
// the bridge's own script world, and the page's API, in the page's world.
#include <string_view>

namespace velmor::shell {

// The script world of the relay and of the message handler; the page cannot reach it.
inline constexpr std::string_view kBridgeWorld = "velmor-bridge";
// The name of the script-message handler inside that world.
inline constexpr std::string_view kBridgeHandler = "velmor";

// Runs in the bridge's world. It forwards a call only when the page's own window posted it
// (a frame or window of another origin is another `source`) and posts the answer back to
// that window alone. WebKit refuses a named target origin on a local scheme, so messages
// to the window itself go with "*", and an answer is dropped once the frame shows another
// origin.
inline constexpr std::string_view kRelayScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.velmor;
  const origin = location.origin;
  const reply = (id, ok, value) => {
    if (location.origin === origin) window.postMessage({ __velmor: 'reply', id, ok, value }, '*');
  };
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const m = event.data;
    if (m === null || typeof m !== 'object' || m.__velmor !== 'call') return;
    const id = m.id;
    let args;
    try {
      args = JSON.stringify(m.args === undefined ? {} : m.args);
    } catch (error) {
      reply(id, false, String(error));
      return;
    }
    handler.postMessage({
      cmd: String(m.cmd), args, url: location.href, origin: location.origin, top: window === window.top,
    }).then((json) => reply(id, true, JSON.parse(json)),
            (error) => reply(id, false, error && error.message !== undefined ? error.message : String(error)));
  });
})();)JS";

// The body of the function that hands one event to the page; `event`, `payload` (JSON
// text) and `ids` (JSON text of the listener ids) arrive as arguments, never as source.
// Only a page of the app origin gets it.
inline constexpr std::string_view kDeliverEventBody =
    "if (location.origin !== 'velmor-app://localhost') return false;"
    " window.postMessage({ __velmor: 'event', event, payload: JSON.parse(payload), ids: JSON.parse(ids) }, '*');"
    " return true;";

// Runs in the page's world: window.__VELMOR__ with invoke, listen, emit and emitTo.
inline constexpr std::string_view kPageApiScript = R"JS((() => {
  if (window.__VELMOR__) return;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  let nextHandler = 1;
  window.addEventListener('message', (event) => {
    if (event.source !== window) return;
    const m = event.data;
    if (m === null || typeof m !== 'object') return;
    if (m.__velmor === 'reply') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.value);
    } else if (m.__velmor === 'event' && Array.isArray(m.ids)) {
      for (const id of m.ids) {
        const h = handlers.get(id);
        if (h) h({ event: m.event, id, payload: m.payload });
      }
    }
  });
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    window.postMessage({ __velmor: 'call', id, cmd, args }, '*');
  });
  const unlisten = (event, id) => {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  };
  const listen = async (event, handler) => {
    const id = nextHandler++;
    handlers.set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  };
  const emit = (event, payload = null) => invoke('plugin:event|emit', { event, payload });
  const emitTo = (target, event, payload = null) => invoke('plugin:event|emit_to', { target, event, payload });
  Object.defineProperty(window, '__VELMOR__', {
    value: Object.freeze({ invoke, listen, unlisten, emit, emitTo }),
  });
})();)JS";

}  // namespace velmor::shell
