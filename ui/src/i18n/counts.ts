import type { StringKey } from "./tables";
import type { Translate } from "./translator";

/**
 * A counted sentence: the singular text (which carries the digit 1 itself)
 * when the count is exactly 1, else the plural text with "{count}" filled,
 * zero included.
 */
export function countedText(t: Translate, count: number, one: StringKey, many: StringKey): string {
  return count === 1 ? t(one) : t(many, { count });
}

/**
 * The summary line of Your Products: the product-count sentence followed
 * directly by exactly one fragment (updates, else repairs, else everything
 * current). The fragments start with their own blank, so nothing is put in
 * between.
 */
export function summaryLine(t: Translate, count: number, updates: number, repairs: number): string {
  const head = countedText(t, count, "oneProduct", "productCount");
  if (updates > 0) return head + countedText(t, updates, "oneUpdateAvailable", "updatesAvailable");
  if (repairs > 0) return head + countedText(t, repairs, "oneRepairNeeded", "repairsNeeded");
  return head + t("everythingCurrent");
}
