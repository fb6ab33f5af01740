import { describe, expect, it } from "vitest";
import { languageChoices, stringTables, type StringKey } from "./index";

const english = stringTables.en;
const keys = Object.keys(english).sort();
const languages = Object.keys(stringTables);

// The four counted sentences: singular key, plural key.
const countedPairs: Array<[StringKey, StringKey]> = [
  ["oneProduct", "productCount"],
  ["oneUpdateAvailable", "updatesAvailable"],
  ["oneRepairNeeded", "repairsNeeded"],
  ["oneAvailableProduct", "availableProducts"],
];

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1] ?? "").sort();
}

describe("string tables", () => {
  it("hold exactly the five languages", () => {
    expect(languages.sort()).toEqual(["de", "en", "es", "fr", "pt"]);
  });

  it("define every English key in every language, and nothing else", () => {
    // The 110 keys of the interface plus the empty-category sentence.
    expect(keys).toHaveLength(111);
    for (const code of languages) {
      const table = stringTables[code as keyof typeof stringTables];
      expect(Object.keys(table).sort(), code).toEqual(keys);
      for (const key of keys) {
        const text = (table as Record<string, unknown>)[key];
        expect(typeof text === "string" && text.trim().length > 0, `${code}.${key}`).toBe(true);
      }
    }
  });

  it("keep each text's placeholders, each used once, from the known names", () => {
    const known = new Set(["count", "formats", "version", "product", "label"]);
    for (const key of keys) {
      const wanted = placeholders(english[key as StringKey]);
      for (const name of wanted) expect(known.has(name), `en.${key} {${name}}`).toBe(true);
      expect(new Set(wanted).size, `en.${key}`).toBe(wanted.length);
      for (const code of languages) {
        const text = stringTables[code as keyof typeof stringTables][key as StringKey];
        expect(placeholders(text), `${code}.${key}`).toEqual(wanted);
      }
    }
  });

  it("keep the leading blank of the summary fragments and add no other outer white space", () => {
    const fragments = keys.filter((key) => english[key as StringKey].startsWith(" "));
    expect(fragments.sort()).toEqual(
      ["everythingCurrent", "oneRepairNeeded", "oneUpdateAvailable", "repairsNeeded", "updatesAvailable"].sort(),
    );
    for (const code of languages) {
      for (const key of keys) {
        const text = stringTables[code as keyof typeof stringTables][key as StringKey];
        const lead = fragments.includes(key) ? " " : "";
        expect(text.startsWith(lead) && !/^\s/.test(text.slice(lead.length)), `${code}.${key} start`).toBe(true);
        expect(/\s$/.test(text), `${code}.${key} end`).toBe(false);
      }
    }
  });

  it("end with the ellipsis character exactly where English does, and never with three dots", () => {
    const ellipsis = keys.filter((key) => english[key as StringKey].endsWith("…"));
    expect(ellipsis.sort()).toEqual(["loadingProducts", "pleaseWait", "removing", "removingTesk"]);
    for (const code of languages) {
      for (const key of keys) {
        const text = stringTables[code as keyof typeof stringTables][key as StringKey];
        expect(text.endsWith("…"), `${code}.${key}`).toBe(ellipsis.includes(key));
        expect(text.includes("..."), `${code}.${key}`).toBe(false);
      }
    }
  });

  it("use typographic apostrophes and no markup", () => {
    expect(english.teskUpdateWaitsForIdle).toContain("’");
    for (const code of languages) {
      for (const key of keys) {
        const text = stringTables[code as keyof typeof stringTables][key as StringKey];
        expect(text, `${code}.${key}`).not.toMatch(/['<>]/);
      }
    }
  });

  it("write the digit 1 in singular counted sentences and {count} in plural ones", () => {
    for (const code of languages) {
      const table = stringTables[code as keyof typeof stringTables];
      for (const [one, many] of countedPairs) {
        expect(table[one], `${code}.${one}`).toMatch(/(^|\s)1(\s|$)/);
        expect(table[one], `${code}.${one}`).not.toContain("{count}");
        expect(table[many], `${code}.${many}`).toContain("{count}");
      }
    }
  });

  it("give English its stated wording", () => {
    expect(english.productCount).toBe("{count} products on this device.");
    expect(english.oneUpdateAvailable).toBe(" 1 update available.");
    expect(english.teskUpdateWaitsForIdle).toBe("Kelvo Tesk will restart when it’s free to update.");
    expect(english.systemInstallerFormats).toBe("Select {formats} under Customize in Installer.");
    expect(english.removingTesk).toBe("Removing Tesk…");
  });

  it("translate the other languages rather than copying English", () => {
    // A few words are the same in several languages ("Beta", "Version {version}"),
    // but most of each table must be the language's own.
    for (const code of ["pt", "es", "fr", "de"] as const) {
      const same = keys.filter((key) => stringTables[code][key as StringKey] === english[key as StringKey]);
      expect(same.length, `${code}: ${same.join(", ")}`).toBeLessThanOrEqual(5);
    }
  });

  it("list the language menu in its fixed order with untranslated labels", () => {
    expect(languageChoices.map((c) => [c.code, c.label])).toEqual([
      ["de", "Deutsch"],
      ["en", "English"],
      ["es", "Español"],
      ["fr", "Français"],
      ["pt", "Português"],
    ]);
  });
});
