import { isLanguageCode, stringTables, type StringKey, type StringTable } from "./tables";

/** Named values for the "{name}" placeholders of a text. */
export type TranslateValues = Readonly<Record<string, string | number>>;

/**
 * Looks a key up and fills its placeholders. Never fails: an unknown key
 * comes back as the key itself.
 */
export type Translate = (key: StringKey, values?: TranslateValues) => string;

function textOf(table: StringTable, key: string): string | undefined {
  // Only the table's own entries count, so keys such as "toString" or
  // "__proto__" never pick up an inherited property.
  return Object.prototype.hasOwnProperty.call(table, key)
    ? (table as Readonly<Record<string, string>>)[key]
    : undefined;
}

/**
 * The translate function for a language code. A code without a table (or an
 * empty one) gives English; a key missing from the chosen table falls back to
 * English, and a key English lacks too is returned as it is.
 */
export function createTranslator(language: string): Translate {
  const table = isLanguageCode(language) ? stringTables[language] : stringTables.en;
  return (key, values) => {
    let text = textOf(table, key) ?? textOf(stringTables.en, key) ?? key;
    if (values) {
      // Values fill in the order given; split/join rather than replace so that
      // "$" sequences in a value are taken literally.
      for (const [name, value] of Object.entries(values)) {
        text = text.split(`{${name}}`).join(String(value));
      }
    }
    return text;
  };
}
