// The interface's state and the one face through which `App` and its components change it. The
// work lives in small stores (stores/): the products and their operation records, the install
// request, the activity signal, the self-update stage and the toast. The shell holds the state
// record, runs the reactions that follow a change, and runs the start-up, again for every new
// language. Only the stores talk to the back end; components never do.
import type { Backend } from './backend';
import { createTranslator, type Translate } from './i18n';
import { Activity } from './stores/activity';
import { InstallRequests } from './stores/install-request';
import { Notices } from './stores/notices';
import { Operations } from './stores/operations';
import { SelfUpdate } from './stores/self-update';
import { interfaceBusy, listenWhile, restarting, type ShellState, type ShellWindow, type StoreContext } from './stores/state';
import {
  defaultSettings,
  type DeepLinkEvent,
  type InstallRequest,
  type InstallServiceStatus,
  type OperationEvent,
  type Product,
  type TeskSettings,
  type Toast,
} from './types';

export { IDLE_DELAY_MS } from './stores/activity';
export { POLL_INTERVAL_MS } from './stores/install-request';
export { TOAST_MS } from './stores/notices';
export { QUEUED_MESSAGE } from './stores/operations';
export { bodyInert, interfaceBusy, permissionDialogShown, restarting, type ShellState, type ShellWindow } from './stores/state';

export const REFRESH_INTERVAL_MS = 15_000;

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

  private readonly notices: Notices;
  private readonly operations: Operations;
  private readonly requests: InstallRequests;
  private readonly activity: Activity;
  private readonly selfUpdate: SelfUpdate;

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

    const shell = this;
    const ctx: StoreContext = {
      backend,
      win,
      get state() {
        return shell.state;
      },
      get t() {
        return shell.t;
      },
      get disposed() {
        return shell.disposed;
      },
      update: (patch) => this.update(patch),
    };
    this.notices = new Notices(ctx);
    this.operations = new Operations(ctx, this.notices);
    this.requests = new InstallRequests(ctx, this.operations, this.notices);
    this.activity = new Activity(ctx);
    this.selfUpdate = new SelfUpdate(ctx);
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
    this.operations.follow(patch);
    if (patch.settingsRecord && patch.settingsRecord.language !== before.settingsRecord.language) {
      this.t = createTranslator(patch.settingsRecord.language);
    }
    if (this.started) this.react(before);
    for (const fn of this.subscribers) fn();
  }

  /** Reactions read the state afresh: a reaction may itself have changed it. */
  private react(before: ShellState): void {
    if (restarting(this.state) && !restarting(before) && this.requests.current) {
      this.requests.replace(this.requests.current, null);
    }
    if (this.state.installRequest !== before.installRequest) this.requests.follow();
    if (this.state.settingsRecord.language !== this.sessionLanguage) this.restartSession();
    if (interfaceBusy(this.state) !== interfaceBusy(before)) this.activity.signal();
  }

  // ---- start-up and tear-down ----

  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.activity.start();
    this.selfUpdate.watch();
    this.restartSession();
    this.activity.signal();
  }

  dispose(): void {
    if (this.disposed) return;
    this.endSession();
    this.requests.dispose();
    this.activity.dispose();
    this.notices.dispose();
    this.selfUpdate.dispose();
    this.disposed = true;
  }

  private endSession(): void {
    const session = this.session;
    this.session = null;
    if (!session) return;
    session.alive = false;
    for (const stop of session.stop.splice(0)) stop();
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
    this.backend.invoke('get_settings').then(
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

    const alive = () => session.alive;
    void listenWhile(this.backend, alive, session.stop, 'tesk-operation', (event) => this.applyOperationEvent(event));
    void listenWhile(this.backend, alive, session.stop, 'tesk-deep-link-result', (event) => this.applyDeepLinkResult(event)).then((ready) => {
      if (ready) this.backend.invoke('mark_frontend_ready').catch(() => {});
    });
  }

  private applyDeepLinkResult(event: DeepLinkEvent): void {
    if (event.ok) {
      this.showToast('ok', event.message);
      this.refreshProducts();
    } else {
      this.notices.showError(event.message);
    }
  }

  // ---- products and operations ----

  get displayProducts(): Product[] {
    return this.operations.displayProducts;
  }

  refreshProducts(force = false): void {
    this.operations.refresh(force);
  }

  applyOperationEvent(event: OperationEvent): void {
    this.operations.apply(event);
  }

  startInstall(productId: string): void {
    this.operations.startInstall(productId);
  }

  /**
   * Removes a product; the promise settles with the command, so the dialog can show a failure.
   * The removal goes on when the dialog is closed meanwhile, and its success still reports.
   */
  uninstallProduct(product: Product, removeEverything: boolean): Promise<void> {
    const message = this.t('uninstalled', { product: product.name });
    return this.operations.uninstall(product.id, removeEverything).then(() => this.uninstallDone(message));
  }

  uninstallDone(message: string): void {
    this.update({ uninstallTarget: null });
    this.showToast('ok', message);
    this.refreshProducts();
  }

  /** The record of a product as handlers see it right now. */
  operation(productId: string): OperationEvent | undefined {
    return this.operations.record(productId);
  }

  isLive(productId: string): boolean {
    return this.operations.isLive(productId);
  }

  // ---- install requests ----

  /** Only when the current request is `expected` itself does `next` take its place. */
  replaceRequest(expected: InstallRequest | null, next: InstallRequest | null): boolean {
    return this.requests.replace(expected, next);
  }

  requestInstall(productIds: readonly string[]): void {
    this.requests.request(productIds);
  }

  applyServiceStatus(request: InstallRequest, status: InstallServiceStatus | string): void {
    this.requests.applyServiceStatus(request, status);
  }

  enableService(): void {
    this.requests.enableService();
  }

  cancelRequest(): void {
    this.requests.cancel();
  }

  updateAll(): void {
    this.requests.updateAll();
  }

  // ---- activity, settings, links, the application, toast ----

  signalActivity(): void {
    this.activity.signal();
  }

  chooseLanguage(code: string): void {
    const record = { ...this.state.settingsRecord, language: code };
    // Saved before the start runs again for the new language, so its settings read sees the choice.
    const saving = this.backend.invoke('save_settings', { settings: record });
    this.update({ settingsRecord: record, languageMenuOpen: false });
    saving.catch((error) => this.notices.showError(error));
  }

  /** Saves the settings panel's record; the promise rejects with the failure for the panel to show. */
  saveSettings(record: TeskSettings): Promise<void> {
    return this.backend.invoke('save_settings', { settings: record }).then(() => this.settingsSaved(record));
  }

  settingsSaved(record: TeskSettings): void {
    this.update({ settingsRecord: record, settingsOpen: false });
    this.showToast('ok', this.t('settingsSaved'));
    this.refreshProducts();
  }

  /** The folder the user chose, or null when none was chosen or the chooser failed. */
  chooseDirectory(): Promise<string | null> {
    return this.backend.invoke('choose_directory').then(
      (path) => (typeof path === 'string' && path !== '' ? path : null),
      () => null,
    );
  }

  /** On success the application moves itself to the Bin and quits; a failure rejects. */
  uninstallTesk(): Promise<void> {
    return this.backend.invoke('uninstall_tesk').then(() => {});
  }

  openLink(url: string): void {
    this.backend.invoke('open_external', { url }).catch((error) => this.notices.showError(error));
  }

  checkForUpdates(): void {
    this.backend.invoke('check_for_updates').catch((error) => this.notices.showError(error));
  }

  startDragging(): void {
    this.backend.startDragging();
  }

  showToast(kind: Toast['kind'], text: string): void {
    this.notices.show(kind, text);
  }

  dismissToast(): void {
    this.notices.dismiss();
  }
}
