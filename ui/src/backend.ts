// The only module that touches the framework's page-side object. Everything else reaches the
// back end through a `Backend`, so tests can hand the interface a scripted one. The maps below
// name every command with its arguments and answer and every event with its payload: a call of an
// unknown command, or with the wrong arguments, fails type checking.
import type {
  DeepLinkEvent,
  InstallServiceStatus,
  OperationEvent,
  OperationResult,
  Product,
  TeskSettings,
  TeskUpdateStatus,
} from './types';

/** The argument object of a command that takes none. */
type NoArgs = Record<string, never>;

export interface Commands {
  get_products: { args: NoArgs; answer: Product[] };
  get_settings: { args: NoArgs; answer: TeskSettings };
  save_settings: { args: { settings: TeskSettings }; answer: null };
  mark_frontend_ready: { args: NoArgs; answer: null };
  handle_deep_link: { args: { url: string }; answer: string };
  install_product: { args: { productId: string }; answer: OperationResult };
  uninstall_product: { args: { productId: string; removeEverything: boolean }; answer: OperationResult };
  install_service_status: { args: NoArgs; answer: InstallServiceStatus };
  enable_install_service: { args: NoArgs; answer: InstallServiceStatus };
  get_tesk_update_status: { args: NoArgs; answer: TeskUpdateStatus };
  set_update_activity: { args: { busy: boolean }; answer: null };
  check_for_updates: { args: NoArgs; answer: null };
  uninstall_tesk: { args: NoArgs; answer: null };
  open_external: { args: { url: string }; answer: null };
  choose_directory: { args: NoArgs; answer: string | null };
}

export interface Events {
  'tesk-operation': OperationEvent;
  'tesk-deep-link-result': DeepLinkEvent;
  'tesk-self-update': TeskUpdateStatus;
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandAnswer<C extends CommandName> = Commands[C]['answer'];
export type EventName = keyof Events;

/** Commands without arguments may leave the argument object out; the others must pass it. */
export type InvokeArgs<C extends CommandName> = CommandArgs<C> extends NoArgs ? [args?: NoArgs] : [args: CommandArgs<C>];

export interface BackendEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<E extends EventName> = (event: BackendEvent<Events[E]>) => void;

export interface Backend {
  invoke<C extends CommandName>(command: C, ...args: InvokeArgs<C>): Promise<CommandAnswer<C>>;
  listen<E extends EventName>(event: E, handler: EventHandler<E>): Promise<() => void>;
  startDragging(): void;
  toggleMaximize(): void;
}

interface FrameworkBridge {
  invoke(command: string, args: object): Promise<unknown>;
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
  invoke<C extends CommandName>(command: C, ...[args = {}]: InvokeArgs<C>): Promise<CommandAnswer<C>> {
    const tesk = bridge();
    if (!tesk) return Promise.reject(missing);
    try {
      return tesk.invoke(command, args) as Promise<CommandAnswer<C>>;
    } catch (error) {
      return Promise.reject(error);
    }
  },
  listen<E extends EventName>(event: E, handler: EventHandler<E>): Promise<() => void> {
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
