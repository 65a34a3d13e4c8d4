#pragma once
// The page side of the web-view bridge: window.__PARLANTO__ with invoke,
// listen, once, emit and emitTo over the "parlanto" script message handler.
// The backend replaces __LABEL__ with the window's label (a JSON string).

namespace parlanto::platform::shell {

// The page side of the bridge, installed before any page script runs.
inline constexpr const char* kBridgeScript = R"JS(
(() => {
  if (window.__PARLANTO__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.parlanto;
  const listeners = new Map();
  let nextId = 1;
  async function invoke(cmd, args = {}) {
    if (!handler) throw "the shell bridge is not available";
    const reply = await handler.postMessage(JSON.stringify({ cmd, args }));
    const answer = JSON.parse(reply);
    if ("ok" in answer) return answer.ok;
    const { err, ...keys } = answer;
    if (Object.keys(keys).length === 0) throw String(err);
    // An error with keys beside its text (support/error_keys.h): the text,
    // carrying them as they came.
    const error = Object.assign(new Error(String(err)), keys);
    error.name = "CommandError";
    throw error;
  }
  function targetOf(options) {
    const t = options && options.target;
    if (t === undefined || t === null) return { kind: "Any" };
    if (typeof t === "string") return { kind: "AnyLabel", label: t };
    return t;
  }
  async function listen(event, handlerFn, options) {
    const target = targetOf(options);
    const id = await invoke("plugin:event|listen", { event, target, handler: nextId++ });
    listeners.set(id, { event, handler: handlerFn, target });
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }
  async function once(event, handlerFn, options) {
    let unlisten = null;
    unlisten = await listen(event, (e) => { if (unlisten) unlisten(); handlerFn(e); }, options);
    return unlisten;
  }
  function deliver(event, payload, source) {
    for (const [id, l] of Array.from(listeners.entries())) {
      if (l.event !== event) continue;
      if (l.target.kind === "AnyLabel" && l.target.label !== window.__PARLANTO__.label) continue;
      try { l.handler({ event, id, payload, source }); } catch (e) { console.error(e); }
    }
  }
  window.__PARLANTO__ = Object.freeze({
    label: __LABEL__,
    invoke,
    listen,
    once,
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
    emitTo: (label, event, payload) =>
      invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label }, event, payload }),
    __deliver: deliver,
  });
})();
)JS";

}  // namespace parlanto::platform::shell
