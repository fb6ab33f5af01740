// Products and their operation records: the product refresh, one record per product fed by the
// back end's operation events (installs and removals alike), and the install and removal commands.
import { errorCode, errorString } from '../errors';
import { displayProducts, isFinished, isInstallable, isLive } from '../rules';
import type { OperationEvent, OperationRecords, OperationResult, Product } from '../types';
import type { Notices } from './notices';
import type { ShellState, StoreContext } from './state';

export const QUEUED_MESSAGE = 'Waiting in install queue';

export class Operations {
  // Unrendered copies, read and written synchronously by the handlers.
  private latestProducts: readonly Product[] = [];
  private latestOperations: OperationRecords = new Map();
  /** Product identifier to the token of its newest install: only that one acts on its settlement. */
  private readonly installTokens = new Map<string, object>();
  private pendingRefresh: object | null = null;

  constructor(
    private readonly ctx: StoreContext,
    private readonly notices: Notices,
  ) {}

  /** Keeps the unrendered copies in step with a change of the rendered state. */
  follow(patch: Partial<ShellState>): void {
    if (patch.productList) this.latestProducts = patch.productList;
    if (patch.operations) this.latestOperations = patch.operations;
  }

  get displayProducts(): Product[] {
    return displayProducts(this.ctx.state.productList, this.ctx.state.operations);
  }

  /** The record of a product as handlers see it right now. */
  record(productId: string): OperationEvent | undefined {
    return this.latestOperations.get(productId);
  }

  isLive(productId: string): boolean {
    return isLive(this.latestOperations.get(productId));
  }

  refresh(force = false): void {
    if (this.ctx.disposed) return;
    if (!force && this.pendingRefresh) return;
    const finished = [...this.latestOperations].filter(([, record]) => isFinished(record));
    const call = {};
    this.pendingRefresh = call;
    this.ctx.backend.invoke('get_products').then(
      (list) => {
        if (this.pendingRefresh !== call) return;
        this.pendingRefresh = null;
        const operations = new Map(this.latestOperations);
        for (const [id, record] of finished) if (operations.get(id) === record) operations.delete(id);
        this.ctx.update({ productList: list, operations, productsLoaded: true });
      },
      (error) => {
        if (this.pendingRefresh !== call) return;
        this.pendingRefresh = null;
        if (errorCode(error) !== 'tesk_update_in_progress') this.notices.showError(error);
        this.ctx.update({ productsLoaded: true });
      },
    );
  }

  private set(record: OperationEvent): void {
    const operations = new Map(this.latestOperations);
    operations.set(record.productId, record);
    this.ctx.update({ operations });
  }

  /** Each event replaces its product's record; a closing one toasts and forces a refresh. */
  apply(event: OperationEvent): void {
    this.set(event);
    if (event.phase === 'completed') {
      this.notices.show('ok', event.message);
      this.refresh(true);
    } else if (event.phase === 'failed') {
      this.notices.showError(event.message);
      this.refresh(true);
    }
  }

  startInstall(productId: string): void {
    const product = this.latestProducts.find((p) => p.id === productId);
    if (!product || !isInstallable(product, this.latestOperations.get(productId))) return;
    const token = {};
    this.installTokens.set(productId, token);
    this.set({ productId, phase: 'queued', progress: 0, message: QUEUED_MESSAGE });
    const current = () => this.installTokens.get(productId) === token;
    this.ctx.backend
      .invoke('install_product', { productId })
      .then(
        () => {
          const record = this.latestOperations.get(productId);
          if (current() && record && !isFinished(record)) {
            this.apply({ productId, phase: 'completed', progress: 1, message: this.ctx.t('installed') });
          }
        },
        (error) => {
          const record = this.latestOperations.get(productId);
          if (current() && record?.phase !== 'failed') {
            this.apply({ productId, phase: 'failed', progress: 0, message: errorString(error) });
          }
        },
      )
      .finally(() => {
        if (current()) this.installTokens.delete(productId);
      });
  }

  /**
   * Removes a product. Its progress reaches the product's record through the operation events;
   * the settlement goes to the caller, which shows a failure where the removal was asked for.
   */
  uninstall(productId: string, removeEverything: boolean): Promise<OperationResult> {
    return this.ctx.backend.invoke('uninstall_product', { productId, removeEverything });
  }
}
