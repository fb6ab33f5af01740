// The rendered state of the interface, what is derived from it, and what every store is handed:
// the one state record, its single way of change, the back end and the translator.
import type { Backend, EventName, Events } from '../backend';
import type { Translate } from '../i18n';
import type { InstallRequest, OperationRecords, Product, Tab, TeskSettings, TeskUpdateStatus, Toast, View } from '../types';

export interface ShellState {
  view: View;
  tab: Tab;
  productList: readonly Product[];
  productsLoaded: boolean;
  settingsRecord: TeskSettings;
  settingsLoaded: boolean;
  detailsProduct: Product | null;
  settingsOpen: boolean;
  languageMenuOpen: boolean;
  menuProductId: string | null;
  uninstallTarget: Product | null;
  uninstallTeskOpen: boolean;
  updateStage: TeskUpdateStatus;
  operations: OperationRecords;
  installRequest: InstallRequest | null;
  toast: Toast | null;
}

export function interfaceBusy(s: ShellState): boolean {
  return (
    !s.productsLoaded ||
    !s.settingsLoaded ||
    s.detailsProduct !== null ||
    s.settingsOpen ||
    s.languageMenuOpen ||
    s.menuProductId !== null ||
    s.uninstallTarget !== null ||
    s.uninstallTeskOpen ||
    s.installRequest !== null
  );
}

export function permissionDialogShown(s: ShellState): boolean {
  return s.installRequest !== null && s.installRequest.phase !== 'checking';
}

export function bodyInert(s: ShellState): boolean {
  return s.detailsProduct !== null || s.settingsOpen || s.uninstallTarget !== null || s.uninstallTeskOpen || permissionDialogShown(s);
}

export function restarting(s: ShellState): boolean {
  return s.updateStage === 'restarting';
}

/** The window the shell listens on for focus and activity; tests pass happy-dom's. */
export type ShellWindow = Pick<Window, 'addEventListener' | 'removeEventListener'>;

/** What a store sees of the shell. */
export interface StoreContext {
  readonly backend: Backend;
  readonly win: ShellWindow;
  /** The state as it is right now, including changes made earlier in the same handler. */
  readonly state: ShellState;
  /** The translator of the current language. */
  readonly t: Translate;
  readonly disposed: boolean;
  /** Applies a change, then the reactions that follow from it, then tells the renderer. */
  update(patch: Partial<ShellState>): void;
}

/**
 * Subscribes while `alive` holds and reports whether the subscription is in place. Events that
 * arrive once `alive` has gone false change nothing; a subscription that completes after that
 * ends at once, otherwise its end joins `stops`.
 */
export function listenWhile<E extends EventName>(
  backend: Backend,
  alive: () => boolean,
  stops: (() => void)[],
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<boolean> {
  return backend
    .listen(event, (e) => {
      if (alive()) handler(e.payload);
    })
    .then(
      (unlisten) => {
        if (!alive()) {
          unlisten();
          return false;
        }
        stops.push(unlisten);
        return true;
      },
      () => false,
    );
}
