// The interface's state and everything that changes it: start-up, product refreshes, operation
// records, the install-request flow, the activity signal, the self-update stage and the toast.
// `App` renders `ShellState` and calls the actions; nothing else holds interface state.
import type { Backend, BackendEvent } from './backend';
import { errorCodeKey, errorCode, errorString, errorText } from './errors';
import { createTranslator, type StringKey, type Translate } from './i18n';
import { displayProducts, isFinished, isInstallable, isLive } from './rules';
import {
  defaultSettings,
  type DeepLinkEvent,
  type InstallRequest,
  type OperationEvent,
  type OperationRecords,
  type Product,
  type Tab,
  type TeskSettings,
  type TeskUpdateStatus,
  type Toast,
  type View,
} from './types';

export const REFRESH_INTERVAL_MS = 15_000;
export const POLL_INTERVAL_MS = 2_000;
export const IDLE_DELAY_MS = 500;
export const TOAST_MS = 5_200;
export const QUEUED_MESSAGE = 'Waiting in install queue';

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

interface Session {
  alive: boolean;
  stop: (() => void)[];
}

export class Shell {
  state: ShellState;
  t: Translate;

  private readonly subscribers = new Set<() => void>();
  private started = false;
  private disposed = false;
  private session: Session | null = null;
  private sessionLanguage = '';
  private firstSession = true;
  private readonly lifetime: (() => void)[] = [];

  // Unrendered values, read and written synchronously by the handlers.
  private latestProducts: readonly Product[] = [];
  private latestOperations: OperationRecords = new Map();
  private latestRequest: InstallRequest | null = null;
  private readonly installTokens = new Map<string, object>();
  private pollingRequest: InstallRequest | null = null;
  private pendingRefresh: object | null = null;

  private idleTimer: ReturnType<typeof setTimeout> | undefined;
  private toastTimer: ReturnType<typeof setTimeout> | undefined;
  private toastSerial = 0;
  private stopPolling: (() => void) | null = null;

  constructor(
    private readonly backend: Backend,
    private readonly win: ShellWindow,
    mac: boolean,
  ) {
    this.state = {
      view: 'products',
      tab: 'all',
      productList: [],
      productsLoaded: false,
      settingsRecord: defaultSettings(mac),
      settingsLoaded: false,
      detailsProduct: null,
      settingsOpen: false,
      languageMenuOpen: false,
      menuProductId: null,
      uninstallTarget: null,
      uninstallTeskOpen: false,
      updateStage: 'idle',
      operations: new Map(),
      installRequest: null,
      toast: null,
    };
    this.t = createTranslator(this.state.settingsRecord.language);
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  /** Applies a change, then the reactions that follow from it, then tells the renderer. */
  update(patch: Partial<ShellState>): void {
    if (this.disposed) return;
    const before = this.state;
    this.state = { ...before, ...patch };
    if (patch.productList) this.latestProducts = patch.productList;
    if (patch.operations) this.latestOperations = patch.operations;
    if (patch.settingsRecord && patch.settingsRecord.language !== before.settingsRecord.language) {
      this.t = createTranslator(patch.settingsRecord.language);
    }
    if (this.started) this.react(before);
    for (const fn of this.subscribers) fn();
  }

  /** Reactions read the state afresh: a reaction may itself have changed it. */
  private react(before: ShellState): void {
    if (restarting(this.state) && !restarting(before) && this.latestRequest) {
      this.replaceRequest(this.latestRequest, null);
    }
    if (this.state.installRequest !== before.installRequest) this.followRequest();
    if (this.state.settingsRecord.language !== this.sessionLanguage) this.restartSession();
    if (interfaceBusy(this.state) !== interfaceBusy(before)) this.signalActivity();
  }

  // ---- start-up and tear-down ----

  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    const onActivity = () => this.signalActivity();
    this.win.addEventListener('pointerdown', onActivity, true);
    this.win.addEventListener('keydown', onActivity, true);
    this.lifetime.push(() => {
      this.win.removeEventListener('pointerdown', onActivity, true);
      this.win.removeEventListener('keydown', onActivity, true);
    });
    this.watchSelfUpdate();
    this.restartSession();
    this.signalActivity();
  }

  dispose(): void {
    if (this.disposed) return;
    this.endSession();
    this.stopPolling?.();
    this.stopPolling = null;
    this.latestRequest = null;
    this.pollingRequest = null;
    clearTimeout(this.idleTimer);
    clearTimeout(this.toastTimer);
    for (const stop of this.lifetime.splice(0)) stop();
    this.disposed = true;
  }

  private endSession(): void {
    const session = this.session;
    this.session = null;
    if (!session) return;
    session.alive = false;
    for (const stop of session.stop.splice(0)) stop();
  }

  /** Subscribes and returns once the handler is in place; a session that ended unsubscribes at once. */
  private subscribe_<T>(session: Session | null, event: string, handler: (payload: T) => void): Promise<boolean> {
    const alive = () => (session ? session.alive : !this.disposed);
    return this.backend
      .listen<T>(event, (e: BackendEvent<T>) => {
        if (alive()) handler(e.payload);
      })
      .then(
        (unlisten) => {
          if (!alive()) {
            unlisten();
            return false;
          }
          (session ? session.stop : this.lifetime).push(unlisten);
          return true;
        },
        () => false,
      );
  }

  /** The start of the interface, run again with the new translator whenever the language changes. */
  private restartSession(): void {
    this.endSession();
    const session: Session = { alive: true, stop: [] };
    this.session = session;
    this.sessionLanguage = this.state.settingsRecord.language;

    // A start that follows a change of language keeps that language: the stored record may still
    // hold the old one when its save failed, and the choice stays on screen all the same.
    const language = this.firstSession ? null : this.sessionLanguage;
    this.firstSession = false;
    this.refreshProducts();
    this.backend.invoke<TeskSettings>('get_settings').then(
      (record) => {
        if (!session.alive) return;
        this.update({ settingsRecord: language === null ? record : { ...record, language }, settingsLoaded: true });
      },
      () => {
        if (session.alive) this.update({ settingsLoaded: true });
      },
    );

    const onFocus = () => this.refreshProducts();
    this.win.addEventListener('focus', onFocus);
    const interval = setInterval(() => this.refreshProducts(), REFRESH_INTERVAL_MS);
    session.stop.push(() => {
      this.win.removeEventListener('focus', onFocus);
      clearInterval(interval);
    });

    void this.subscribe_<OperationEvent>(session, 'tesk-operation', (event) => this.applyOperationEvent(event));
    void this.subscribe_<DeepLinkEvent>(session, 'tesk-deep-link-result', (event) => this.applyDeepLinkResult(event)).then((ready) => {
      if (ready) this.backend.invoke('mark_frontend_ready').catch(() => {});
    });
  }

  private watchSelfUpdate(): void {
    let eventArrived = false;
    void this.subscribe_<TeskUpdateStatus>(null, 'tesk-self-update', (stage) => {
      eventArrived = true;
      this.update({ updateStage: stage });
    }).then((ready) => {
      if (!ready) return;
      this.backend.invoke<TeskUpdateStatus>('get_tesk_update_status').then(
        (stage) => {
          if (!eventArrived) this.update({ updateStage: stage });
        },
        () => {},
      );
    });
  }

  // ---- products and operations ----

  get displayProducts(): Product[] {
    return displayProducts(this.state.productList, this.state.operations);
  }

  refreshProducts(force = false): void {
    if (this.disposed) return;
    if (!force && this.pendingRefresh) return;
    const finished = [...this.latestOperations].filter(([, record]) => isFinished(record));
    const call = {};
    this.pendingRefresh = call;
    this.backend.invoke<Product[]>('get_products').then(
      (list) => {
        if (this.pendingRefresh !== call) return;
        this.pendingRefresh = null;
        const operations = new Map(this.latestOperations);
        for (const [id, record] of finished) if (operations.get(id) === record) operations.delete(id);
        this.update({ productList: list, operations, productsLoaded: true });
      },
      (error) => {
        if (this.pendingRefresh !== call) return;
        this.pendingRefresh = null;
        if (errorCode(error) !== 'tesk_update_in_progress') this.showToast('error', errorText(this.t, error));
        this.update({ productsLoaded: true });
      },
    );
  }

  private setOperation(record: OperationEvent): void {
    const operations = new Map(this.latestOperations);
    operations.set(record.productId, record);
    this.update({ operations });
  }

  applyOperationEvent(event: OperationEvent): void {
    this.setOperation(event);
    if (event.phase === 'completed') {
      this.showToast('ok', event.message);
      this.refreshProducts(true);
    } else if (event.phase === 'failed') {
      this.showToast('error', errorText(this.t, event.message));
      this.refreshProducts(true);
    }
  }

  private applyDeepLinkResult(event: DeepLinkEvent): void {
    if (event.ok) {
      this.showToast('ok', event.message);
      this.refreshProducts();
    } else {
      this.showToast('error', errorText(this.t, event.message));
    }
  }

  startInstall(productId: string): void {
    const product = this.latestProducts.find((p) => p.id === productId);
    if (!product || !isInstallable(product, this.latestOperations.get(productId))) return;
    const token = {};
    this.installTokens.set(productId, token);
    this.setOperation({ productId, phase: 'queued', progress: 0, message: QUEUED_MESSAGE });
    const current = () => this.installTokens.get(productId) === token;
    this.backend
      .invoke('install_product', { productId })
      .then(
        () => {
          const record = this.latestOperations.get(productId);
          if (current() && record && !isFinished(record)) {
            this.applyOperationEvent({ productId, phase: 'completed', progress: 1, message: this.t('installed') });
          }
        },
        (error) => {
          const record = this.latestOperations.get(productId);
          if (current() && record?.phase !== 'failed') {
            this.applyOperationEvent({ productId, phase: 'failed', progress: 0, message: errorString(error) });
          }
        },
      )
      .finally(() => {
        if (current()) this.installTokens.delete(productId);
      });
  }

  // ---- install requests ----

  /** Only when the current request is `expected` itself does `next` take its place. */
  replaceRequest(expected: InstallRequest | null, next: InstallRequest | null): boolean {
    if (this.disposed || this.latestRequest !== expected) return false;
    this.latestRequest = next;
    this.update({ installRequest: next });
    return true;
  }

  requestInstall(productIds: readonly string[]): void {
    if (restarting(this.state) || this.latestRequest) return;
    const shown = this.displayProducts;
    const kept = productIds.filter((id) => {
      const product = shown.find((p) => p.id === id);
      return product !== undefined && isInstallable(product, this.latestOperations.get(id));
    });
    if (kept.length === 0) return;
    const request: InstallRequest = { productIds: kept, phase: 'checking' };
    if (!this.replaceRequest(null, request)) return;
    this.update({ menuProductId: null, detailsProduct: null });
    this.backend.invoke<string>('install_service_status').then(
      (status) => this.applyServiceStatus(request, status),
      (error) => this.failRequest(request, errorCodeKey(error) ?? 'installPermissionCheckFailed'),
    );
  }

  applyServiceStatus(request: InstallRequest, status: string): void {
    if (status === 'enabled' || status === 'notRequired' || status === 'legacyInstaller') {
      this.runRequest(request);
    } else if (status === 'unavailable') {
      this.failRequest(request, 'installPermissionUnavailable');
    } else if (request.phase === 'checking') {
      this.replaceRequest(request, { productIds: request.productIds, phase: 'offered' });
    } else if (request.phase === 'enabling') {
      this.replaceRequest(request, { productIds: request.productIds, phase: 'waiting' });
    }
  }

  private runRequest(request: InstallRequest): void {
    if (!this.replaceRequest(request, null)) return;
    for (const id of request.productIds) this.startInstall(id);
  }

  private failRequest(request: InstallRequest, key: StringKey): void {
    if (request.phase === 'checking') {
      if (this.replaceRequest(request, null)) this.showToast('error', this.t(key));
    } else {
      this.replaceRequest(request, { productIds: request.productIds, phase: 'failed', failure: key });
    }
  }

  enableService(): void {
    const request = this.latestRequest;
    if (!request || !['offered', 'waiting', 'failed'].includes(request.phase)) return;
    const enabling: InstallRequest = { productIds: request.productIds, phase: 'enabling' };
    if (!this.replaceRequest(request, enabling)) return;
    this.backend.invoke<string>('enable_install_service').then(
      (status) => this.applyServiceStatus(enabling, status),
      (error) => this.failRequest(enabling, errorCodeKey(error) ?? 'installPermissionFailed'),
    );
  }

  cancelRequest(): void {
    this.replaceRequest(this.latestRequest, null);
  }

  /** Keeps the waiting poll in step with the current request. */
  private followRequest(): void {
    this.stopPolling?.();
    this.stopPolling = null;
    const request = this.latestRequest;
    if (!request || request.phase !== 'waiting') return;
    const poll = () => this.poll(request);
    const interval = setInterval(poll, POLL_INTERVAL_MS);
    this.win.addEventListener('focus', poll);
    this.stopPolling = () => {
      clearInterval(interval);
      this.win.removeEventListener('focus', poll);
    };
    poll();
  }

  private poll(request: InstallRequest): void {
    if (this.latestRequest !== request || this.pollingRequest === request) return;
    this.pollingRequest = request;
    const done = () => {
      if (this.pollingRequest === request) this.pollingRequest = null;
    };
    this.backend.invoke<string>('install_service_status').then(
      (status) => {
        done();
        this.applyServiceStatus(request, status);
      },
      (error) => {
        done();
        this.failRequest(request, errorCodeKey(error) ?? 'installPermissionCheckFailed');
      },
    );
  }

  updateAll(): void {
    const ids = this.displayProducts.filter((p) => p.state === 'update' || p.state === 'partial').map((p) => p.id);
    this.requestInstall(ids);
  }

  // ---- activity, settings, links, toast ----

  /** Busy at once; idle half a second after the last activity, and only while nothing is open. */
  signalActivity(): void {
    if (this.disposed) return;
    clearTimeout(this.idleTimer);
    this.idleTimer = undefined;
    this.backend.invoke('set_update_activity', { busy: true }).catch(() => {});
    if (!interfaceBusy(this.state)) {
      this.idleTimer = setTimeout(() => {
        this.idleTimer = undefined;
        this.backend.invoke('set_update_activity', { busy: false }).catch(() => {});
      }, IDLE_DELAY_MS);
    }
  }

  chooseLanguage(code: string): void {
    const record = { ...this.state.settingsRecord, language: code };
    // Saved before the start runs again for the new language, so its settings read sees the choice.
    const saving = this.backend.invoke('save_settings', { settings: record });
    this.update({ settingsRecord: record, languageMenuOpen: false });
    saving.catch((error) => this.showToast('error', errorText(this.t, error)));
  }

  openLink(url: string): void {
    this.backend.invoke('open_external', { url }).catch((error) => this.showToast('error', errorText(this.t, error)));
  }

  checkForUpdates(): void {
    this.backend.invoke('check_for_updates').catch((error) => this.showToast('error', errorText(this.t, error)));
  }

  settingsSaved(record: TeskSettings): void {
    this.update({ settingsRecord: record, settingsOpen: false });
    this.showToast('ok', this.t('settingsSaved'));
    this.refreshProducts();
  }

  uninstallDone(message: string): void {
    this.update({ uninstallTarget: null });
    this.showToast('ok', message);
    this.refreshProducts();
  }

  showToast(kind: Toast['kind'], text: string): void {
    if (this.disposed) return;
    clearTimeout(this.toastTimer);
    this.toastSerial += 1;
    this.update({ toast: { kind, text, serial: this.toastSerial } });
    this.toastTimer = setTimeout(() => this.update({ toast: null }), TOAST_MS);
  }

  dismissToast(): void {
    clearTimeout(this.toastTimer);
    this.update({ toast: null });
  }

  /** The record of a product as handlers see it right now. */
  operation(productId: string): OperationEvent | undefined {
    return this.latestOperations.get(productId);
  }

  isLive(productId: string): boolean {
    return isLive(this.latestOperations.get(productId));
  }
}
