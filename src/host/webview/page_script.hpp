// The script injected into every page before the page's own scripts run: the page's side of the
// command and event channel (window.__TESK__), the drag regions and the root element's
// "data-tesk-backdrop" attribute. Answers and events come back through window.__TESK_IPC__, which
// only the framework calls.
//
// Every message it posts begins with the window's channel key, which the framework writes in place
// of CHANNEL_KEY_PLACEHOLDER when it injects the script into the top frame only. A message posted
// through any other frame's handler object (an embedded frame has one too) lacks the key and is
// dropped. The key lives in this script's closure, and the functions that carry it are taken before
// any page script runs, so the page cannot replace them to read it.
#pragma once

#include <string_view>

namespace host::webview::detail {

inline constexpr std::string_view CHANNEL_KEY_PLACEHOLDER = "__TESK_CHANNEL_KEY__";

inline constexpr std::string_view page_script = R"JS((() => {
  if (window.__TESK__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tesk;
  const key = '__TESK_CHANNEL_KEY__';
  const post = channel ? channel.postMessage.bind(channel) : undefined;
  const stringify = JSON.stringify;
  const pending = new Map();
  const handlers = new Map();
  let next = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      try {
        post(key + stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  async function listen(event, handler) {
    const id = await invoke('tesk:event|listen', { event: String(event) });
    handlers.set(id, { event: String(event), handler });
    return () => {
      if (!handlers.delete(id)) return;
      invoke('tesk:event|unlisten', { event: String(event), id }).catch(() => {});
    };
  }

  const startDragging = () => invoke('tesk:window|start_dragging', {});
  const toggleMaximize = () => invoke('tesk:window|internal_toggle_maximize', {});

  Object.defineProperty(window, '__TESK_IPC__', {
    value: Object.freeze({
      answer(id, ok, value) {
        const entry = pending.get(id);
        if (!entry) return;
        pending.delete(id);
        (ok ? entry.resolve : entry.reject)(value);
      },
      emit(event, payload) {
        for (const { event: name, handler } of Array.from(handlers.values())) {
          if (name !== event) continue;
          try { handler({ event, payload }); } catch (error) { console.error(error); }
        }
      },
    }),
  });
  Object.defineProperty(window, '__TESK__', {
    value: Object.freeze({ invoke, listen, startDragging, toggleMaximize }),
    enumerable: true,
  });

  // The view draws the page without compositing, where the style engine accepts backdrop filters
  // but nothing draws them: the root element says so, and the page keeps its opaque surfaces.
  document.documentElement.setAttribute('data-tesk-backdrop', 'none');

  // A primary-button press on a drag region moves the window; a double click toggles maximising.
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-tesk-drag-region')) return;
    event.preventDefault();
    if (event.detail === 2) toggleMaximize().catch(() => {});
    else if (event.detail === 1) startDragging().catch(() => {});
  }, true);
})();
)JS";

}  // namespace host::webview::detail
