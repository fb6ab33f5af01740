import { describe, expect, it } from "vitest";
import { countedText, createTranslator, summaryLine } from "./index";

const en = createTranslator("en");

describe("summaryLine", () => {
  it.each([
    [12, 1, 0, "12 products on this device. 1 update available."],
    [1, 0, 0, "1 product on this device. Everything is current."],
    [0, 0, 0, "0 products on this device. Everything is current."],
    [5, 2, 1, "5 products on this device. 2 updates available."],
    [3, 0, 1, "3 products on this device. 1 installation needs repair."],
    [4, 0, 4, "4 products on this device. 4 installations need repair."],
  ])("count %i, updates %i, repairs %i", (count, updates, repairs, expected) => {
    expect(summaryLine(en, count, updates, repairs)).toBe(expected);
  });

  it("joins translated sentences by the fragment's own blank", () => {
    expect(summaryLine(createTranslator("de"), 1, 3, 0)).toBe("1 Produkt auf diesem Gerät. 3 Updates verfügbar.");
    expect(summaryLine(createTranslator("fr"), 2, 0, 0)).toBe("2 produits sur cet appareil. Tout est à jour.");
  });
});

describe("countedText", () => {
  it.each([
    [0, "0 available products"],
    [1, "1 available product"],
    [2, "2 available products"],
  ])("uses the singular text only for exactly one (%i)", (count, expected) => {
    expect(countedText(en, count, "oneAvailableProduct", "availableProducts")).toBe(expected);
  });
});
