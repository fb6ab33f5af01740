// A scripted stand-in for the framework's page-side object, injected before the page's scripts.
// Tests steer it through window.__FAKE__: `answers` (per command: {value}, {reject} or {hold}),
// `settle` for held calls, `emit` for events, and `calls` to read what the page asked.
(() => {
  const config = window.__FAKE_CONFIG__ ?? {};
  const fake = {
    calls: [],
    handlers: {},
    held: {},
    answers: config.answers ?? {},
    emit(event, payload) {
      for (const handler of [...(fake.handlers[event] ?? [])]) handler({ event, payload });
    },
    settle(command, how, value) {
      const next = (fake.held[command] ?? []).shift();
      if (!next) throw new Error(`no held ${command}`);
      next[how](value);
    },
    heldCount(command) {
      return (fake.held[command] ?? []).length;
    },
    argsOf(command) {
      return fake.calls.filter((c) => c.command === command).map((c) => c.args);
    },
  };
  window.__FAKE__ = fake;
  window.__TESK__ = {
    invoke(command, args) {
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
      const answer = fake.answers[command];
      if (answer && answer.hold) {
        return new Promise((resolve, reject) => {
          (fake.held[command] ??= []).push({ resolve, reject });
        });
      }
      if (answer && 'reject' in answer) return Promise.reject(answer.reject);
      return Promise.resolve(answer && 'value' in answer ? structuredClone(answer.value) : null);
    },
    listen(event, handler) {
      const list = (fake.handlers[event] ??= []);
      list.push(handler);
      return Promise.resolve(() => {
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
    startDragging() {
      fake.calls.push({ command: '__startDragging', args: {} });
    },
    toggleMaximize() {
      fake.calls.push({ command: '__toggleMaximize', args: {} });
    },
  };
})();
