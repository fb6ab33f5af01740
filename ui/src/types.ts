// Shapes exchanged with the back end, and the interface's own records.
import type { StringKey } from './i18n';

export type Format = 'VST3' | 'AU';
export type ProductState = 'available' | 'partial' | 'installed' | 'update';
export type ShownState = ProductState | 'queued' | 'updating';
export type Category = 'effect' | 'instrument' | 'sound-library' | 'standalone';
export type Tab = 'all' | 'standalone' | 'instrument' | 'effect' | 'sound-library';
export type View = 'products' | 'explore';

export interface Product {
  id: string;
  name: string;
  category: string;
  functionalType: string;
  description: string;
  version: string;
  availableVersion: string | null;
  formats: string[];
  requiredFormats: string[];
  installedFormats: string[];
  artwork: string;
  accent: string;
  nameStyle: string;
  state: ShownState;
  owned: boolean;
  releaseChannel: string;
  price: string | null;
  productPageUrl: string;
  purchaseUrl: string;
  releaseNotesUrl: string;
}

export type OperationPhase =
  | 'queued'
  | 'authorising'
  | 'downloading'
  | 'verifying'
  | 'installing'
  | 'systemInstaller'
  | 'uninstalling'
  | 'completed'
  | 'failed';

export interface OperationEvent {
  productId: string;
  phase: OperationPhase | string;
  progress: number;
  message: string;
}

export type OperationRecords = ReadonlyMap<string, OperationEvent>;

/** The answer of an install or a removal. */
export interface OperationResult {
  productId: string;
  state: 'installed' | 'available';
  version: string | null;
}

export interface TeskSettings {
  schema: number;
  language: string;
  installVst3: boolean;
  installAudioUnit: boolean;
  customVst3Enabled: boolean;
  customVst3Directory: string;
  contentDirectory: string;
  checkTeskUpdatesAutomatically: boolean;
  downloadTeskUpdatesAutomatically: boolean;
  installTeskUpdatesAutomatically: boolean;
}

export type TeskUpdateStatus = 'idle' | 'found' | 'downloading' | 'waiting' | 'restarting';

export type InstallServiceStatus =
  | 'enabled'
  | 'notRegistered'
  | 'requiresApproval'
  | 'unavailable'
  | 'legacyInstaller'
  | 'notRequired';

export type RequestPhase = 'checking' | 'offered' | 'enabling' | 'waiting' | 'failed';

/** Never changed in place: every change of phase is a new record, compared by identity. */
export interface InstallRequest {
  readonly productIds: readonly string[];
  readonly phase: RequestPhase;
  readonly failure?: StringKey;
}

export interface DeepLinkEvent {
  ok: boolean;
  message: string;
}

export interface Toast {
  kind: 'ok' | 'error';
  text: string;
  /** Distinguishes a replacement with the same text. */
  serial: number;
}

/** The page runs on macOS when the web view's user agent says so. */
export function runsOnMac(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): boolean {
  return userAgent.includes('Mac');
}

export function defaultSettings(mac: boolean): TeskSettings {
  return {
    schema: 3,
    language: 'en',
    installVst3: true,
    installAudioUnit: mac,
    customVst3Enabled: false,
    customVst3Directory: '',
    contentDirectory: '',
    checkTeskUpdatesAutomatically: true,
    downloadTeskUpdatesAutomatically: mac,
    installTeskUpdatesAutomatically: true,
  };
}

/** The maker's support page, opened through the outside-link command. */
export const SUPPORT_URL = 'https://kelvoaudio.com/support';
