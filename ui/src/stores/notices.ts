// The toast: one at a time, a new one replaces the current one and is shown for 5.2 s from its
// arrival, or until it is dismissed.
import { errorText } from '../errors';
import type { Toast } from '../types';
import type { StoreContext } from './state';

export const TOAST_MS = 5_200;

export class Notices {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private serial = 0;

  constructor(private readonly ctx: StoreContext) {}

  show(kind: Toast['kind'], text: string): void {
    if (this.ctx.disposed) return;
    clearTimeout(this.timer);
    this.serial += 1;
    this.ctx.update({ toast: { kind, text, serial: this.serial } });
    this.timer = setTimeout(() => this.ctx.update({ toast: null }), TOAST_MS);
  }

  /** A back-end failure, in the words of the current language. */
  showError(error: unknown): void {
    this.show('error', errorText(this.ctx.t, error));
  }

  dismiss(): void {
    clearTimeout(this.timer);
    this.ctx.update({ toast: null });
  }

  dispose(): void {
    clearTimeout(this.timer);
  }
}
