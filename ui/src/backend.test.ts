import { describe, expectTypeOf, it } from 'vitest';
import type { Backend, CommandAnswer, CommandName } from './backend';
import type { InstallServiceStatus, OperationEvent, OperationResult, Product, TeskSettings, TeskUpdateStatus } from './types';

// For the type checker only: this function is never called. Every call below it marks as an
// expected error must fail to compile, or type checking fails.
function misuses(backend: Backend) {
  // @ts-expect-error an unknown command
  void backend.invoke('install_everything');
  // @ts-expect-error a command that takes arguments, called without them
  void backend.invoke('install_product');
  // @ts-expect-error a misspelt argument key
  void backend.invoke('install_product', { product: 'kelvo.a' });
  // @ts-expect-error a missing argument key
  void backend.invoke('uninstall_product', { productId: 'kelvo.a' });
  // @ts-expect-error an argument of the wrong type
  void backend.invoke('set_update_activity', { busy: 'yes' });
  // @ts-expect-error arguments for a command that takes none
  void backend.invoke('get_products', { force: true });
  // @ts-expect-error an unknown event
  void backend.listen('tesk-everything', () => {});
}

describe('the command and event map', () => {
  it('answers each command with its own type and hands each event its payload', () => {
    void misuses;
    expectTypeOf<Backend['invoke']>().toBeFunction();
    expectTypeOf<CommandAnswer<'install_service_status'>>().toEqualTypeOf<InstallServiceStatus>();
    expectTypeOf<CommandAnswer<'enable_install_service'>>().toEqualTypeOf<InstallServiceStatus>();
    expectTypeOf<CommandAnswer<'install_product'>>().toEqualTypeOf<OperationResult>();
    expectTypeOf<CommandAnswer<'uninstall_product'>>().toEqualTypeOf<OperationResult>();
    expectTypeOf<CommandAnswer<'get_products'>>().toEqualTypeOf<Product[]>();
    expectTypeOf<CommandAnswer<'get_settings'>>().toEqualTypeOf<TeskSettings>();
    expectTypeOf<CommandAnswer<'get_tesk_update_status'>>().toEqualTypeOf<TeskUpdateStatus>();
    expectTypeOf<CommandAnswer<'choose_directory'>>().toEqualTypeOf<string | null>();
    expectTypeOf<'install_everything'>().not.toExtend<CommandName>();

    const typed = (backend: Backend) => {
      expectTypeOf(backend.invoke('install_service_status')).toEqualTypeOf<Promise<InstallServiceStatus>>();
      expectTypeOf(backend.invoke('install_product', { productId: 'kelvo.a' })).toEqualTypeOf<Promise<OperationResult>>();
      void backend.listen('tesk-operation', (event) => expectTypeOf(event.payload).toEqualTypeOf<OperationEvent>());
      void backend.listen('tesk-self-update', (event) => expectTypeOf(event.payload).toEqualTypeOf<TeskUpdateStatus>());
    };
    void typed;
  });
});
