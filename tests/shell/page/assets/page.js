// The end-to-end tests' page: it keeps every deep-link result it receives in window.__results and
// reports it, and its own readiness, through "open_external" to the recording opener under the
// test's host root, so a test can follow the page even without a WebDriver session.
const tesk = window.__TESK__;
const report = (path, value) =>
  tesk.invoke("open_external", {
    url: `https://kelvoaudio.com/e2e/${path}?${encodeURIComponent(JSON.stringify(value))}`,
  });

window.__results = [];
window.__started = (async () => {
  await tesk.listen("tesk-deep-link-result", (e) => {
    window.__results.push(e.payload);
    report("deep-link", e.payload);
  });
  await tesk.invoke("mark_frontend_ready", {});
  await report("ready", true);
  document.getElementById("status").textContent = "ready";
})();
