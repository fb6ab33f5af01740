// The install request: every install the views start first asks whether the install service is
// ready, offers to enable it, waits for the user's approval and only then starts the installs.
// A request is never changed in place; late answers find out by identity whether theirs is current.
import { errorCodeKey } from '../errors';
import type { StringKey } from '../i18n';
import { isInstallable } from '../rules';
import type { InstallRequest, InstallServiceStatus } from '../types';
import type { Notices } from './notices';
import type { Operations } from './operations';
import { restarting, type StoreContext } from './state';

export const POLL_INTERVAL_MS = 2_000;

export class InstallRequests {
  // Unrendered: the current request and the one whose status poll is pending.
  private latest: InstallRequest | null = null;
  private polling: InstallRequest | null = null;
  private stopPolling: (() => void) | null = null;

  constructor(
    private readonly ctx: StoreContext,
    private readonly operations: Operations,
    private readonly notices: Notices,
  ) {}

  get current(): InstallRequest | null {
    return this.latest;
  }

  /** Only when the current request is `expected` itself does `next` take its place. */
  replace(expected: InstallRequest | null, next: InstallRequest | null): boolean {
    if (this.ctx.disposed || this.latest !== expected) return false;
    this.latest = next;
    this.ctx.update({ installRequest: next });
    return true;
  }

  request(productIds: readonly string[]): void {
    if (restarting(this.ctx.state) || this.latest) return;
    const shown = this.operations.displayProducts;
    const kept = productIds.filter((id) => {
      const product = shown.find((p) => p.id === id);
      return product !== undefined && isInstallable(product, this.operations.record(id));
    });
    if (kept.length === 0) return;
    const request: InstallRequest = { productIds: kept, phase: 'checking' };
    if (!this.replace(null, request)) return;
    this.ctx.update({ menuProductId: null, detailsProduct: null });
    this.ctx.backend.invoke('install_service_status').then(
      (status) => this.applyServiceStatus(request, status),
      (error) => this.fail(request, errorCodeKey(error) ?? 'installPermissionCheckFailed'),
    );
  }

  /** Every product of the list with an update or missing formats, in list order. */
  updateAll(): void {
    const ids = this.operations.displayProducts.filter((p) => p.state === 'update' || p.state === 'partial').map((p) => p.id);
    this.request(ids);
  }

  applyServiceStatus(request: InstallRequest, status: InstallServiceStatus | string): void {
    if (status === 'enabled' || status === 'notRequired' || status === 'legacyInstaller') {
      this.run(request);
    } else if (status === 'unavailable') {
      this.fail(request, 'installPermissionUnavailable');
    } else if (request.phase === 'checking') {
      this.replace(request, { productIds: request.productIds, phase: 'offered' });
    } else if (request.phase === 'enabling') {
      this.replace(request, { productIds: request.productIds, phase: 'waiting' });
    }
  }

  private run(request: InstallRequest): void {
    if (!this.replace(request, null)) return;
    for (const id of request.productIds) this.operations.startInstall(id);
  }

  private fail(request: InstallRequest, key: StringKey): void {
    if (request.phase === 'checking') {
      if (this.replace(request, null)) this.notices.show('error', this.ctx.t(key));
    } else {
      this.replace(request, { productIds: request.productIds, phase: 'failed', failure: key });
    }
  }

  enableService(): void {
    const request = this.latest;
    if (!request || !['offered', 'waiting', 'failed'].includes(request.phase)) return;
    const enabling: InstallRequest = { productIds: request.productIds, phase: 'enabling' };
    if (!this.replace(request, enabling)) return;
    this.ctx.backend.invoke('enable_install_service').then(
      (status) => this.applyServiceStatus(enabling, status),
      (error) => this.fail(enabling, errorCodeKey(error) ?? 'installPermissionFailed'),
    );
  }

  cancel(): void {
    this.replace(this.latest, null);
  }

  /** Keeps the waiting poll in step with the current request; called after every change of it. */
  follow(): void {
    this.stopPolling?.();
    this.stopPolling = null;
    const request = this.latest;
    if (!request || request.phase !== 'waiting') return;
    const poll = () => this.poll(request);
    const interval = setInterval(poll, POLL_INTERVAL_MS);
    this.ctx.win.addEventListener('focus', poll);
    this.stopPolling = () => {
      clearInterval(interval);
      this.ctx.win.removeEventListener('focus', poll);
    };
    poll();
  }

  private poll(request: InstallRequest): void {
    if (this.latest !== request || this.polling === request) return;
    this.polling = request;
    const done = () => {
      if (this.polling === request) this.polling = null;
    };
    this.ctx.backend.invoke('install_service_status').then(
      (status) => {
        done();
        this.applyServiceStatus(request, status);
      },
      (error) => {
        done();
        this.fail(request, errorCodeKey(error) ?? 'installPermissionCheckFailed');
      },
    );
  }

  dispose(): void {
    this.stopPolling?.();
    this.stopPolling = null;
    this.latest = null;
    this.polling = null;
  }
}
