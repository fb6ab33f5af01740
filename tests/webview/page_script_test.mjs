// The injected page script on its own, in a scripted window: message shapes, answers, events and
// the drag regions. Usage: node page_script_test.mjs <program that prints the script>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import test from 'node:test';
import vm from 'node:vm';

const source = execFileSync(process.argv[2], { encoding: 'utf8' });
// Values made inside the page's realm, compared as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

class Element {
  constructor(attributes = {}) { this.attributes = attributes; }
  hasAttribute(name) { return name in this.attributes; }
  setAttribute(name, value) { this.attributes[name] = String(value); }
}

// The placeholder the framework replaces by the window's channel key when it injects the script.
const KEY = '__TESK_CHANNEL_KEY__';

// A window whose message channel records what the page posts (each message after the key).
function page() {
  const posted = [];
  const listeners = [];
  const postMessage = (text) => {
    assert.ok(text.startsWith(KEY), text);
    posted.push(JSON.parse(text.slice(KEY.length)));
  };
  const window = { webkit: { messageHandlers: { tesk: { postMessage } } } };
  const context = {
    window,
    Element,
    console,
    document: {
      documentElement: new Element({}),
      addEventListener: (type, handler) => listeners.push({ type, handler }),
    },
  };
  vm.runInNewContext(source, context);
  const mousedown = (target, button, detail) => {
    let prevented = false;
    const event = { target, button, detail, preventDefault: () => { prevented = true; } };
    for (const l of listeners) if (l.type === 'mousedown') l.handler(event);
    return prevented;
  };
  return { window, context, posted, mousedown };
}

test('invoke posts {id, cmd, args} and settles with the answer', async () => {
  const { window, posted } = page();
  const first = window.__TESK__.invoke('echo', { value: 1 });
  const second = window.__TESK__.invoke('get_settings');
  assert.deepEqual(posted, [
    { id: 1, cmd: 'echo', args: { value: 1 } },
    { id: 2, cmd: 'get_settings', args: {} },
  ]);
  window.__TESK_IPC__.answer(2, false, 'refused');
  window.__TESK_IPC__.answer(1, true, { ok: 'yes' });
  window.__TESK_IPC__.answer(1, true, 'late duplicate is ignored');
  assert.deepEqual(await first, { ok: 'yes' });
  await assert.rejects(second, (error) => error === 'refused');
});

test('listen subscribes first, delivers {event, payload}, and its function ends it', async () => {
  const { window, posted } = page();
  const got = [];
  const subscribing = window.__TESK__.listen('tesk-operation', (event) => got.push(event));
  assert.deepEqual(posted.at(-1), { id: 1, cmd: 'tesk:event|listen', args: { event: 'tesk-operation' } });
  window.__TESK_IPC__.emit('tesk-operation', { phase: 'early' });  // before the subscription is in place
  window.__TESK_IPC__.answer(1, true, 7);
  const stop = await subscribing;
  window.__TESK_IPC__.emit('tesk-operation', { phase: 'queued' });
  window.__TESK_IPC__.emit('tesk-self-update', { stage: 'idle' });
  stop();
  assert.deepEqual(posted.at(-1), { id: 2, cmd: 'tesk:event|unlisten', args: { event: 'tesk-operation', id: 7 } });
  window.__TESK_IPC__.emit('tesk-operation', { phase: 'after' });
  assert.deepEqual(plain(got), [{ event: 'tesk-operation', payload: { phase: 'queued' } }]);
});

test('drag regions: a press drags, a double click toggles maximising, nothing else does', () => {
  const { posted, mousedown } = page();
  const region = new Element({ 'data-tesk-drag-region': '' });
  const button = new Element({});
  const cases = [
    { target: region, button: 0, detail: 1, cmd: 'tesk:window|start_dragging' },
    { target: region, button: 0, detail: 2, cmd: 'tesk:window|internal_toggle_maximize' },
    { target: region, button: 2, detail: 1, cmd: null },
    { target: button, button: 0, detail: 1, cmd: null },
  ];
  for (const c of cases) {
    const before = posted.length;
    const prevented = mousedown(c.target, c.button, c.detail);
    const sent = posted.slice(before).map((m) => m.cmd);
    assert.deepEqual(sent, c.cmd ? [c.cmd] : [], JSON.stringify({ ...c, target: c.target.attributes }));
    assert.equal(prevented, c.cmd !== null);
  }
});

test('the page cannot replace the channel', () => {
  const { window } = page();
  const original = window.__TESK__;
  assert.throws(() => { 'use strict'; window.__TESK__ = {}; });
  assert.equal(window.__TESK__, original);
  assert.throws(() => { 'use strict'; window.__TESK__.invoke = null; });
});

test('the key goes only through what the script took before the page ran', () => {
  const { window, context, posted } = page();
  let seen = '';
  vm.runInContext('JSON.stringify = () => "replaced";', context);
  window.webkit.messageHandlers.tesk.postMessage = (text) => { seen += text; };
  window.__TESK__.invoke('echo', { value: 1 });
  assert.equal(seen, '');
  assert.deepEqual(plain(posted.at(-1)), { id: 1, cmd: 'echo', args: { value: 1 } });
});
