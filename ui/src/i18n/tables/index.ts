import { de } from "./de";
import { en, type StringKey, type StringTable } from "./en";
import { es } from "./es";
import { fr } from "./fr";
import { pt } from "./pt";

export type { StringKey, StringTable };

/** The interface languages, by their code in the settings record. */
export type LanguageCode = "en" | "pt" | "es" | "fr" | "de";

/** Every language's string table; "en" is the base the others fall back to. */
export const stringTables: Readonly<Record<LanguageCode, StringTable>> = Object.freeze({
  en,
  pt,
  es,
  fr,
  de,
});

/**
 * The language menu's entries in menu order. Each label is written in its
 * own language and is never translated.
 */
export const languageChoices: ReadonlyArray<{ readonly code: LanguageCode; readonly label: string }> = [
  { code: "de", label: "Deutsch" },
  { code: "en", label: "English" },
  { code: "es", label: "Español" },
  { code: "fr", label: "Français" },
  { code: "pt", label: "Português" },
];

/** True when the code has a table of its own (inherited object keys do not count). */
export function isLanguageCode(code: string): code is LanguageCode {
  return Object.prototype.hasOwnProperty.call(stringTables, code);
}
