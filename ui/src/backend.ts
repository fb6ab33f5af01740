// The only module that touches the framework's page-side object. Everything else reaches the
// back end through a `Backend`, so tests can hand the interface a scripted one.

export interface BackendEvent<T> {
  event: string;
  payload: T;
}

export interface Backend {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (event: BackendEvent<T>) => void): Promise<() => void>;
  startDragging(): void;
  toggleMaximize(): void;
}

interface FrameworkBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BackendEvent<unknown>) => void): Promise<() => void>;
  startDragging(): void;
  toggleMaximize(): void;
}

declare global {
  interface Window {
    __TESK__?: FrameworkBridge;
  }
}

const missing = 'The Kelvo Tesk back end is not available.';

function bridge(): FrameworkBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TESK__;
}

export const backend: Backend = {
  invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const tesk = bridge();
    if (!tesk) return Promise.reject(missing);
    try {
      return tesk.invoke(command, args) as Promise<T>;
    } catch (error) {
      return Promise.reject(error);
    }
  },
  listen<T>(event: string, handler: (event: BackendEvent<T>) => void): Promise<() => void> {
    const tesk = bridge();
    if (!tesk) return Promise.reject(missing);
    return tesk.listen(event, handler as (event: BackendEvent<unknown>) => void);
  },
  startDragging(): void {
    bridge()?.startDragging();
  },
  toggleMaximize(): void {
    bridge()?.toggleMaximize();
  },
};
