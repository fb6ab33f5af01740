// A scripted back end for the logic tests: every call is recorded; commands either answer from
// `auto` or wait until the test settles them in order with `resolve`/`reject`.
import type { Backend, BackendEvent } from '../backend';
import type { Product } from '../types';

interface Deferred {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class FakeBackend implements Backend {
  calls: Call[] = [];
  auto: Record<string, (args: Record<string, unknown>) => unknown> = {};
  private waiting = new Map<string, Deferred[]>();
  private handlers = new Map<string, Set<(event: BackendEvent<unknown>) => void>>();
  dragged = 0;

  invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    const answer = this.auto[command];
    if (answer) return Promise.resolve().then(() => answer(args) as T);
    return new Promise<T>((resolve, reject) => {
      const queue = this.waiting.get(command) ?? [];
      queue.push({ resolve: resolve as (value: unknown) => void, reject });
      this.waiting.set(command, queue);
    });
  }

  listen<T>(event: string, handler: (event: BackendEvent<T>) => void): Promise<() => void> {
    const subscribe = () => {
      const set = this.handlers.get(event) ?? new Set();
      const h = handler as (event: BackendEvent<unknown>) => void;
      set.add(h);
      this.handlers.set(event, set);
      return () => {
        set.delete(h);
      };
    };
    if (!this.holdListens) return Promise.resolve(subscribe());
    return new Promise((resolve) => this.heldListens.push(() => resolve(subscribe())));
  }

  /** While set, subscriptions are put in place only by `releaseListens`, as a slow back end would. */
  holdListens = false;
  private heldListens: (() => void)[] = [];

  releaseListens(): void {
    for (const release of this.heldListens.splice(0)) release();
  }

  startDragging(): void {
    this.dragged += 1;
  }

  toggleMaximize(): void {}

  /** Settles the oldest waiting call of a command. */
  resolve(command: string, value: unknown = null): void {
    const next = this.waiting.get(command)?.shift();
    if (!next) throw new Error(`no pending ${command}`);
    next.resolve(value);
  }

  reject(command: string, error: unknown): void {
    const next = this.waiting.get(command)?.shift();
    if (!next) throw new Error(`no pending ${command}`);
    next.reject(error);
  }

  pending(command: string): number {
    return this.waiting.get(command)?.length ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h({ event, payload });
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }

  argsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

export function product(id: string, state: Product['state'], extra: Partial<Product> = {}): Product {
  return {
    id,
    name: id.replace('kelvo.', '').replace(/^./, (c) => c.toUpperCase()),
    category: 'effect',
    functionalType: 'Reverb',
    description: 'A description.',
    version: '1.0.0',
    availableVersion: null,
    formats: ['VST3', 'AU'],
    requiredFormats: ['VST3', 'AU'],
    installedFormats: state === 'available' ? [] : ['VST3', 'AU'],
    artwork: '/assets/pellin-art.png',
    accent: '#aab9f0',
    nameStyle: 'pellin',
    state,
    owned: true,
    releaseChannel: 'stable',
    price: null,
    productPageUrl: 'https://kelvoaudio.com/p',
    purchaseUrl: 'https://kelvoaudio.com/b',
    releaseNotesUrl: 'https://kelvoaudio.com/notes',
    ...extra,
  };
}
