import { describe, expect, it } from "vitest";
import { createTranslator, stringTables, type StringKey } from "./index";

const english = stringTables.en;
const keys = Object.keys(english) as StringKey[];

describe("createTranslator", () => {
  it("reads the chosen language's table", () => {
    const t = createTranslator("de");
    expect(t("updateAll")).toBe("Alle aktualisieren");
    expect(createTranslator("fr")("cancel")).toBe("Annuler");
  });

  it.each(["it", "", "EN", "constructor", "__proto__", "toString"])(
    "gives English for the code %j, which has no table",
    (code) => {
      const t = createTranslator(code);
      for (const key of keys) expect(t(key)).toBe(english[key]);
    },
  );

  it("falls back to English when the table lacks the key", () => {
    const german = stringTables.de as Record<string, string>;
    const saved = german["updateAll"] as string;
    delete german["updateAll"];
    try {
      expect(createTranslator("de")("updateAll")).toBe(english.updateAll);
    } finally {
      german["updateAll"] = saved;
    }
  });

  it.each(["noSuchKey", "toString", "constructor", "__proto__", "hasOwnProperty"])(
    "returns the key %j itself when no table defines it",
    (key) => {
      expect(createTranslator("pt")(key as StringKey)).toBe(key);
    },
  );

  it.each([
    ["version", { version: "2.1.0" }, "Version 2.1.0"],
    ["systemInstallerFormats", { formats: "VST3 + AU" }, "Select VST3 + AU under Customize in Installer."],
    ["productCount", { count: 12345 }, "12345 products on this device."],
    ["productCount", { count: 0 }, "0 products on this device."],
    ["openDetails", undefined, "Open {product} details"],
    ["openDetails", { label: "x" }, "Open {product} details"],
    ["removeProduct", { product: "Zavel", count: 3 }, "Remove Zavel?"],
    ["uninstalled", { product: "$& $1 $$" }, "$& $1 $$ uninstalled."],
  ] as Array<[StringKey, Record<string, string | number> | undefined, string]>)(
    "fills %s with %j",
    (key, values, expected) => {
      expect(createTranslator("en")(key, values)).toBe(expected);
    },
  );

  it("writes numbers without grouping in every language", () => {
    expect(createTranslator("de")("productCount", { count: 12345 })).toBe("12345 Produkte auf diesem Gerät.");
    expect(createTranslator("fr")("availableProducts", { count: 1000 })).toBe("1000 produits disponibles");
  });

  it("replaces every occurrence of a placeholder, also in a key returned as text", () => {
    expect(createTranslator("en")("{a} and {a}" as StringKey, { a: 7 })).toBe("7 and 7");
  });
});
