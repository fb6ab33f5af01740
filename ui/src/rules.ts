// What a product shows: its shown state, its texts and whether it can be installed.
import type { StringKey, Translate } from './i18n';
import type { OperationEvent, OperationRecords, Product, ShownState, Tab } from './types';

export const FORMAT_JOIN = ' + ';
export const DETAIL_JOIN = ' · ';

/** A record is live until it fails; a completed one stays live until a refresh removes it. */
export function isLive(record: OperationEvent | undefined | null): boolean {
  return !!record && record.phase !== 'failed';
}

export function isFinished(record: OperationEvent | undefined | null): boolean {
  return !!record && (record.phase === 'completed' || record.phase === 'failed');
}

/** The product list as every view shows it: live operations replace the product's own state. */
export function displayProducts(products: readonly Product[], operations: OperationRecords): Product[] {
  return products.map((product) => {
    const record = operations.get(product.id);
    if (!isLive(record)) return product;
    return { ...product, state: record!.phase === 'queued' ? 'queued' : 'updating' };
  });
}

export function matchesTab(product: Product, tab: Tab): boolean {
  return tab === 'all' || product.category === tab;
}

export function isInstallable(product: Product, record: OperationEvent | undefined | null): boolean {
  return !isLive(record) && (product.state === 'available' || product.state === 'partial' || product.state === 'update');
}

interface StateKeys {
  label: StringKey;
  detail: StringKey;
  action: StringKey;
}

interface StateTexts {
  label: string;
  detail: string;
  action: string;
}

const stateKeys: Record<ShownState, StateKeys> = {
  installed: { label: 'installed', detail: 'selectedFormatsDetected', action: 'installed' },
  partial: { label: 'incomplete', detail: 'formatsMissing', action: 'repair' },
  available: { label: 'notInstalled', detail: 'readyForDevice', action: 'install' },
  update: { label: 'updateAvailable', detail: 'newerVersionReady', action: 'update' },
  updating: { label: 'updating', detail: 'installingVerifiedFiles', action: 'updating' },
  queued: { label: 'queued', detail: 'waitingForOperation', action: 'queued' },
};

export function stateTexts(t: Translate, state: ShownState): StateTexts {
  const keys = stateKeys[state] ?? stateKeys.available;
  return { label: t(keys.label), detail: t(keys.detail), action: t(keys.action) };
}

export const phaseKeys: Readonly<Record<string, StringKey>> = Object.freeze({
  queued: 'queued',
  authorising: 'authorising',
  downloading: 'downloading',
  verifying: 'verifying',
  installing: 'updating',
  uninstalling: 'uninstalling',
});

export const tabs: readonly { value: Tab; label: StringKey }[] = [
  { value: 'all', label: 'all' },
  { value: 'standalone', label: 'standalones' },
  { value: 'instrument', label: 'instruments' },
  { value: 'effect', label: 'effects' },
  { value: 'sound-library', label: 'soundLibraries' },
];

export const categoryLabelKeys: Readonly<Record<string, StringKey>> = Object.freeze({
  standalone: 'standalone',
  instrument: 'instrument',
  effect: 'effect',
  'sound-library': 'soundLibrary',
});

export function categoryLabel(t: Translate, category: string): string {
  return Object.prototype.hasOwnProperty.call(categoryLabelKeys, category) ? t(categoryLabelKeys[category]) : category;
}

export function statusDetail(t: Translate, product: Product, record: OperationEvent | undefined | null): string {
  if (record?.phase === 'systemInstaller') return t('systemInstallerFormats', { formats: record.message });
  if (record && !isFinished(record)) {
    return Object.prototype.hasOwnProperty.call(phaseKeys, record.phase) ? t(phaseKeys[record.phase]) : record.message;
  }
  if (product.state === 'update' && product.availableVersion) return t('version', { version: product.availableVersion });
  if (product.state === 'installed') return t('formatsDetected', { formats: product.installedFormats.join(FORMAT_JOIN) });
  if (product.state === 'partial') {
    const missing = product.requiredFormats.filter((format) => !product.installedFormats.includes(format));
    return missing.length > 0 ? t('missingFormats', { formats: missing.join(FORMAT_JOIN) }) : t('formatsMissing');
  }
  return stateTexts(t, product.state).detail;
}

export { summaryLine } from './i18n';
