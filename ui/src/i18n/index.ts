// The interface's texts in five languages and the translator that reads them.
export {
  isLanguageCode,
  languageChoices,
  stringTables,
  type LanguageCode,
  type StringKey,
  type StringTable,
} from "./tables";
export { createTranslator, type Translate, type TranslateValues } from "./translator";
export { countedText, summaryLine } from "./counts";
