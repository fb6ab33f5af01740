// Installs the product while the product list refreshes every 250 ms, as the interface does with
// the window focused, and reports each step through "open_external" to the benchmark's recording
// opener: "approve" (the benchmark then approves the install service), "start", then "done" or
// "failed?<error>".
const tesk = window.__TESK__;
const report = (what) => tesk.invoke("open_external", { url: `https://kelvoaudio.com/bench/${what}` });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  try {
    await tesk.listen("tesk-operation", () => {});
    let status = await tesk.invoke("install_service_status", {});
    if (status !== "enabled") {
      await tesk.invoke("enable_install_service", {});
      await report("approve");
      while ((status = await tesk.invoke("install_service_status", {})) !== "enabled") await sleep(100);
    }
    await tesk.invoke("get_products", {});
    await report("start");
    let installing = true;
    const refreshing = (async () => {
      while (installing) {
        await tesk.invoke("get_products", {});
        await sleep(250);
      }
    })();
    try {
      await tesk.invoke("install_product", { productId: "kelvo.pellin" });
    } finally {
      installing = false;
      await refreshing;
    }
    await report("done");
  } catch (error) {
    await report(`failed?${encodeURIComponent(String(error))}`);
  }
})();
