// Asks for the products as the interface does first, then reports the answer (how many products,
// and the first one's description, which tells the stand-in's catalogue from the built-in one)
// through "open_external" to the benchmark's recording opener.
const tesk = window.__TESK__;
tesk.invoke("get_products", {}).then(
  (products) =>
    tesk.invoke("open_external", {
      url: `https://kelvoaudio.com/bench/ready?${products.length}&${encodeURIComponent(products[0]?.description ?? "")}`,
    }),
  (error) => tesk.invoke("open_external", { url: `https://kelvoaudio.com/bench/failed?${encodeURIComponent(error)}` }),
);
