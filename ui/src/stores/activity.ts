// The activity signal for the self-updater, which restarts the application only while the
// interface reports that it is not busy: busy at once on every pointer or key press and whenever
// the interface's busy state changes; idle half a second after the last one, and only while
// nothing is open.
import { interfaceBusy, type StoreContext } from './state';

export const IDLE_DELAY_MS = 500;

export class Activity {
  private idleTimer: ReturnType<typeof setTimeout> | undefined;
  private stopListening: (() => void) | null = null;

  constructor(private readonly ctx: StoreContext) {}

  /** Listens on the window itself, in the capture phase, so presses the shell stops still count. */
  start(): void {
    const onActivity = () => this.signal();
    const { win } = this.ctx;
    win.addEventListener('pointerdown', onActivity, true);
    win.addEventListener('keydown', onActivity, true);
    this.stopListening = () => {
      win.removeEventListener('pointerdown', onActivity, true);
      win.removeEventListener('keydown', onActivity, true);
    };
  }

  signal(): void {
    if (this.ctx.disposed) return;
    clearTimeout(this.idleTimer);
    this.idleTimer = undefined;
    const { backend } = this.ctx;
    backend.invoke('set_update_activity', { busy: true }).catch(() => {});
    if (!interfaceBusy(this.ctx.state)) {
      this.idleTimer = setTimeout(() => {
        this.idleTimer = undefined;
        backend.invoke('set_update_activity', { busy: false }).catch(() => {});
      }, IDLE_DELAY_MS);
    }
  }

  dispose(): void {
    clearTimeout(this.idleTimer);
    this.stopListening?.();
    this.stopListening = null;
  }
}
