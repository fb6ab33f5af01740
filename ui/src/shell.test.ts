import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTranslator } from './i18n';
import { Shell } from './shell';
import { FakeBackend, product } from './test/fake-backend';
import { defaultSettings, type OperationEvent, type Product } from './types';

const en = createTranslator('en');
const flush = () => vi.advanceTimersByTimeAsync(0);

let be: FakeBackend;
let shell: Shell;

function start(settings: object = defaultSettings(true), products?: Product[]) {
  be = new FakeBackend();
  be.auto = {
    set_update_activity: () => null,
    mark_frontend_ready: () => null,
    get_tesk_update_status: () => 'idle',
    get_settings: () => settings,
  };
  if (products) be.auto.get_products = () => products;
  shell = new Shell(be, window, true);
  shell.start();
}

const event = (productId: string, phase: string, message = '', progress = 0): OperationEvent => ({ productId, phase, progress, message });

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  shell?.dispose();
  vi.useRealTimers();
});

describe('refreshProducts', () => {
  it('joins a pending call unless forced; a forced call wins and the older answer is dropped whole', async () => {
    start();
    await flush();
    expect(be.count('get_products')).toBe(1);
    shell.refreshProducts();
    window.dispatchEvent(new Event('focus'));
    expect(be.count('get_products')).toBe(1);

    shell.applyOperationEvent(event('kelvo.a', 'failed', 'service_error: Broken.'));
    expect(be.count('get_products')).toBe(2);

    be.resolve('get_products', [product('kelvo.old', 'available')]);
    await flush();
    expect(shell.state.productList).toEqual([]);
    expect(shell.state.productsLoaded).toBe(false);
    expect(shell.state.operations.get('kelvo.a')?.phase).toBe('failed');

    be.resolve('get_products', [product('kelvo.a', 'available')]);
    await flush();
    expect(shell.state.productList.map((p) => p.id)).toEqual(['kelvo.a']);
    expect(shell.state.productsLoaded).toBe(true);
    expect(shell.state.operations.has('kelvo.a')).toBe(false);
  });

  it('removes a finished record only when it is still the same record', async () => {
    start();
    await flush();
    be.resolve('get_products', [product('kelvo.a', 'available')]);
    await flush();
    shell.applyOperationEvent(event('kelvo.a', 'completed', 'Done.'));
    shell.applyOperationEvent(event('kelvo.a', 'queued'));
    be.resolve('get_products', [product('kelvo.a', 'installed')]);
    await flush();
    expect(shell.state.operations.get('kelvo.a')?.phase).toBe('queued');
  });

  it('shows failures as a toast, except while the application is updating', async () => {
    start();
    await flush();
    be.reject('get_products', 'tesk_update_in_progress: Kelvo Tesk is updating. Please try again after it reopens.');
    await flush();
    expect(shell.state.productsLoaded).toBe(true);
    expect(shell.state.toast).toBeNull();
    shell.refreshProducts();
    be.reject('get_products', 'service_error: The catalogue is unavailable.');
    await flush();
    expect(shell.state.toast).toMatchObject({ kind: 'error', text: 'The catalogue is unavailable.' });
  });

  it('refreshes every 15 s and on focus', async () => {
    start(defaultSettings(true), []);
    await flush();
    expect(be.count('get_products')).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(be.count('get_products')).toBe(2);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(be.count('get_products')).toBe(3);
  });
});

describe('start-up', () => {
  it('runs again when the saved language differs, but reads the update stage once', async () => {
    start({ ...defaultSettings(true), language: 'de' }, []);
    await flush();
    await flush();
    expect(shell.state.settingsRecord.language).toBe('de');
    expect(shell.t('updateAll')).toBe(createTranslator('de')('updateAll'));
    expect(be.count('get_settings')).toBe(2);
    expect(be.count('get_products')).toBe(2);
    expect(be.count('mark_frontend_ready')).toBe(2);
    expect(be.count('get_tesk_update_status')).toBe(1);
    expect(be.listeners('tesk-operation')).toBe(1);
    expect(be.listeners('tesk-deep-link-result')).toBe(1);
    expect(be.listeners('tesk-self-update')).toBe(1);
  });

  it('keeps the defaults when the settings cannot be read', async () => {
    start();
    be.auto.get_settings = () => Promise.reject('Settings are unreadable.');
    shell.dispose();
    shell = new Shell(be, window, false);
    shell.start();
    await flush();
    expect(shell.state.settingsLoaded).toBe(true);
    expect(shell.state.settingsRecord).toEqual(defaultSettings(false));
    expect(shell.state.toast).toBeNull();
  });

  it('lets a self-update event that came first win over the status read', async () => {
    be = new FakeBackend();
    be.auto = { set_update_activity: () => null, mark_frontend_ready: () => null, get_settings: () => defaultSettings(true), get_products: () => [] };
    shell = new Shell(be, window, true);
    shell.start();
    await flush();
    be.emit('tesk-self-update', 'downloading');
    be.resolve('get_tesk_update_status', 'found');
    await flush();
    expect(shell.state.updateStage).toBe('downloading');
  });

  it('handles deep-link results and stops hearing events once disposed', async () => {
    start(defaultSettings(true), []);
    await flush();
    be.emit('tesk-deep-link-result', { ok: false, message: 'rate_limited: Slow.' });
    expect(shell.state.toast).toMatchObject({ kind: 'error', text: en('requestThrottled') });
    be.emit('tesk-deep-link-result', { ok: true, message: 'Opened.' });
    expect(shell.state.toast).toMatchObject({ kind: 'ok', text: 'Opened.' });
    shell.dispose();
    be.emit('tesk-self-update', 'found');
    expect(shell.state.updateStage).toBe('idle');
    expect(be.listeners('tesk-operation') + be.listeners('tesk-self-update')).toBe(0);
  });
});

describe('startInstall', () => {
  async function loaded(...products: Product[]) {
    start(defaultSettings(true), products);
    await flush();
  }

  it('gives one toast when the completed event comes before the answer', async () => {
    await loaded(product('kelvo.a', 'available'));
    shell.startInstall('kelvo.a');
    expect(shell.state.operations.get('kelvo.a')).toEqual(event('kelvo.a', 'queued', 'Waiting in install queue'));
    be.emit('tesk-operation', event('kelvo.a', 'completed', 'Pellin installed.', 1));
    const toast = shell.state.toast;
    be.resolve('install_product', { productId: 'kelvo.a', state: 'installed', version: '1.0.0' });
    await flush();
    expect(shell.state.toast).toBe(toast);
    expect(toast?.text).toBe('Pellin installed.');
  });

  it('completes by itself when the answer comes without a closing event', async () => {
    await loaded(product('kelvo.a', 'available'));
    const before = be.count('get_products');
    shell.startInstall('kelvo.a');
    be.resolve('install_product', {});
    await flush();
    expect(shell.state.toast).toMatchObject({ kind: 'ok', text: en('installed') });
    expect(be.count('get_products')).toBe(before + 1);
  });

  it('leaves a failed record when the command is refused without an event', async () => {
    await loaded(product('kelvo.a', 'update'));
    delete be.auto.get_products;
    shell.startInstall('kelvo.a');
    be.reject('install_product', 'tesk_update_in_progress: Kelvo Tesk is updating. Please try again after it reopens.');
    await flush();
    expect(shell.state.operations.get('kelvo.a')?.phase).toBe('failed');
    expect(shell.state.toast).toMatchObject({ kind: 'error', text: 'Kelvo Tesk is updating. Please try again after it reopens.' });
    expect(shell.displayProducts[0].state).toBe('update');
    expect(be.pending('get_products')).toBe(1);
  });

  it('does not toast twice when the failed event came first', async () => {
    await loaded(product('kelvo.a', 'available'));
    shell.startInstall('kelvo.a');
    be.emit('tesk-operation', event('kelvo.a', 'failed', 'Download failed: timeout'));
    const toast = shell.state.toast;
    be.reject('install_product', 'Download failed: timeout');
    await flush();
    expect(shell.state.toast).toBe(toast);
  });

  it('ignores products that are missing or not installable', async () => {
    await loaded(product('kelvo.a', 'installed'));
    shell.startInstall('kelvo.a');
    shell.startInstall('kelvo.zzz');
    expect(be.count('install_product')).toBe(0);
  });
});

describe('removals', () => {
  async function removing(removeEverything: boolean) {
    start(defaultSettings(true), [product('kelvo.a', 'installed'), product('kelvo.b', 'installed')]);
    await flush();
    const target = shell.state.productList[0];
    shell.update({ uninstallTarget: target });
    const removal = shell.uninstallProduct(target, removeEverything);
    removal.catch(() => {});
    be.emit('tesk-operation', event('kelvo.a', 'queued', 'Waiting in install queue'));
    be.emit('tesk-operation', event('kelvo.b', 'downloading', 'Downloading', 0.2));
    be.emit('tesk-operation', event('kelvo.a', 'uninstalling', 'Removing', 0.5));
    return { removal };
  }

  it('keeps one record per product from the removal events, and reports success after the closing event', async () => {
    const { removal } = await removing(true);
    expect(be.argsOf('uninstall_product')).toEqual([{ productId: 'kelvo.a', removeEverything: true }]);
    expect([...shell.state.operations.keys()]).toEqual(['kelvo.a', 'kelvo.b']);
    expect(shell.state.operations.get('kelvo.a')).toEqual(event('kelvo.a', 'uninstalling', 'Removing', 0.5));
    expect(shell.displayProducts.map((p) => p.state)).toEqual(['updating', 'updating']);

    be.emit('tesk-operation', event('kelvo.a', 'completed', 'A removed.', 1));
    expect(shell.state.toast).toMatchObject({ kind: 'ok', text: 'A removed.' });
    be.resolve('uninstall_product', { productId: 'kelvo.a', state: 'available', version: null });
    await removal;
    await flush();
    expect(shell.state.uninstallTarget).toBeNull();
    expect(shell.state.toast).toMatchObject({ kind: 'ok', text: en('uninstalled', { product: 'A' }) });
    expect(shell.state.operations.has('kelvo.a')).toBe(false);
    expect(shell.state.operations.get('kelvo.b')?.phase).toBe('downloading');
  });

  it('hands a refused removal back to the dialog and leaves the failed record of its event', async () => {
    const { removal } = await removing(false);
    delete be.auto.get_products;
    be.emit('tesk-operation', event('kelvo.a', 'failed', 'service_error: The helper refused.'));
    be.reject('uninstall_product', 'service_error: The helper refused.');
    await expect(removal).rejects.toBe('service_error: The helper refused.');
    expect(shell.state.uninstallTarget?.id).toBe('kelvo.a');
    expect(shell.state.operations.get('kelvo.a')?.phase).toBe('failed');
    expect(shell.state.toast).toMatchObject({ kind: 'error', text: 'The helper refused.' });
    expect(shell.displayProducts[0].state).toBe('installed');
  });
});

describe('install requests', () => {
  async function loaded(...products: Product[]) {
    start(defaultSettings(true), products);
    await flush();
    await flush();
  }

  it.each([['enabled'], ['notRequired'], ['legacyInstaller']])('%s starts every product in order', async (status) => {
    await loaded(product('kelvo.a', 'update'), product('kelvo.b', 'partial'), product('kelvo.c', 'installed'));
    shell.updateAll();
    expect(shell.state.installRequest).toMatchObject({ phase: 'checking', productIds: ['kelvo.a', 'kelvo.b'] });
    be.resolve('install_service_status', status);
    await flush();
    expect(shell.state.installRequest).toBeNull();
    expect(be.argsOf('install_product')).toEqual([{ productId: 'kelvo.a' }, { productId: 'kelvo.b' }]);
  });

  it.each([
    ['answer unavailable', 'resolve', 'unavailable', 'installPermissionUnavailable'],
    ['approval code', 'reject', 'install_service_approval_required: Approve.', 'installPermissionApprovalRequired'],
    ['other failure', 'reject', 'Something broke.', 'installPermissionCheckFailed'],
  ] as const)('ends a checking request on %s with a toast', async (_name, how, value, key) => {
    await loaded(product('kelvo.a', 'available'));
    shell.requestInstall(['kelvo.a']);
    be[how]('install_service_status', value);
    await flush();
    expect(shell.state.installRequest).toBeNull();
    expect(shell.state.toast).toMatchObject({ kind: 'error', text: en(key) });
  });

  it('offers, enables, waits and polls every 2 s and on focus until enabled', async () => {
    await loaded(product('kelvo.a', 'available'), product('kelvo.b', 'available'));
    shell.update({ detailsProduct: shell.state.productList[0], menuProductId: 'kelvo.b' });
    shell.requestInstall(['kelvo.a', 'kelvo.b']);
    expect(shell.state.detailsProduct).toBeNull();
    expect(shell.state.menuProductId).toBeNull();
    be.resolve('install_service_status', 'notRegistered');
    await flush();
    expect(shell.state.installRequest?.phase).toBe('offered');

    shell.requestInstall(['kelvo.a']);
    expect(be.count('install_service_status')).toBe(1);

    shell.enableService();
    expect(shell.state.installRequest?.phase).toBe('enabling');
    be.resolve('enable_install_service', 'requiresApproval');
    await flush();
    expect(shell.state.installRequest?.phase).toBe('waiting');
    expect(be.count('install_service_status')).toBe(2);

    // One poll at a time: a focus while a poll is pending asks nothing more.
    window.dispatchEvent(new Event('focus'));
    expect(be.pending('install_service_status')).toBe(1);
    be.resolve('install_service_status', 'requiresApproval');
    await flush();
    const waiting = shell.state.installRequest;
    expect(waiting?.phase).toBe('waiting');

    await vi.advanceTimersByTimeAsync(2_000);
    expect(be.count('install_service_status')).toBe(3);
    be.resolve('install_service_status', 'requiresApproval');
    await flush();
    expect(shell.state.installRequest).toBe(waiting);

    window.dispatchEvent(new Event('focus'));
    expect(be.count('install_service_status')).toBe(4);
    be.resolve('install_service_status', 'enabled');
    await flush();
    expect(shell.state.installRequest).toBeNull();
    expect(be.argsOf('install_product')).toEqual([{ productId: 'kelvo.a' }, { productId: 'kelvo.b' }]);

    await vi.advanceTimersByTimeAsync(10_000);
    window.dispatchEvent(new Event('focus'));
    expect(be.count('install_service_status')).toBe(4);
  });

  it('moves to failed when a poll fails, and enabling again is offered', async () => {
    await loaded(product('kelvo.a', 'available'));
    shell.requestInstall(['kelvo.a']);
    be.resolve('install_service_status', 'requiresApproval');
    await flush();
    shell.enableService();
    be.resolve('enable_install_service', 'requiresApproval');
    await flush();
    be.reject('install_service_status', 'install_service_unavailable');
    await flush();
    expect(shell.state.installRequest).toMatchObject({ phase: 'failed', failure: 'installPermissionUnavailable' });
    await vi.advanceTimersByTimeAsync(4_000);
    expect(be.pending('install_service_status')).toBe(0);
    shell.enableService();
    be.reject('enable_install_service', 'Could not register.');
    await flush();
    expect(shell.state.installRequest).toMatchObject({ phase: 'failed', failure: 'installPermissionFailed' });
  });

  it('starts nothing when the dialog was cancelled while enabling', async () => {
    await loaded(product('kelvo.a', 'available'));
    shell.requestInstall(['kelvo.a']);
    be.resolve('install_service_status', 'notRegistered');
    await flush();
    shell.enableService();
    shell.cancelRequest();
    be.resolve('enable_install_service', 'enabled');
    await flush();
    expect(shell.state.installRequest).toBeNull();
    expect(be.count('install_product')).toBe(0);
  });

  it('does nothing for products whose records are live, or while restarting', async () => {
    await loaded(product('kelvo.a', 'update'));
    be.emit('tesk-operation', event('kelvo.a', 'downloading', '', 0.3));
    shell.updateAll();
    expect(shell.state.installRequest).toBeNull();
    be.emit('tesk-operation', event('kelvo.a', 'failed', 'Broken.'));
    be.emit('tesk-self-update', 'restarting');
    shell.requestInstall(['kelvo.a']);
    expect(shell.state.installRequest).toBeNull();
  });

  it('drops the request when the application starts restarting', async () => {
    await loaded(product('kelvo.a', 'available'));
    shell.requestInstall(['kelvo.a']);
    be.resolve('install_service_status', 'notRegistered');
    await flush();
    be.emit('tesk-self-update', 'restarting');
    expect(shell.state.installRequest).toBeNull();
  });
});

describe('activity signal', () => {
  const busyCalls = () => be.argsOf('set_update_activity').map((a) => a.busy);

  it('reports idle 500 ms after the last activity when nothing is open', async () => {
    start(defaultSettings(true), []);
    await flush();
    await flush();
    be.calls = [];
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    await vi.advanceTimersByTimeAsync(400);
    window.dispatchEvent(new PointerEvent('pointerdown'));
    await vi.advanceTimersByTimeAsync(499);
    expect(busyCalls()).toEqual([true, true]);
    await vi.advanceTimersByTimeAsync(1);
    expect(busyCalls()).toEqual([true, true, false]);
  });

  it('reports only busy while a menu is open, and busy again when it closes', async () => {
    start(defaultSettings(true), []);
    await flush();
    await flush();
    await vi.advanceTimersByTimeAsync(1_000);
    be.calls = [];
    shell.update({ languageMenuOpen: true });
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(busyCalls()).toEqual([true, true]);
    shell.update({ languageMenuOpen: false });
    await vi.advanceTimersByTimeAsync(500);
    expect(busyCalls()).toEqual([true, true, true, false]);
  });

  it('stays busy until products and settings have loaded', async () => {
    start();
    await flush();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(busyCalls()).not.toContain(false);
    be.resolve('get_products', []);
    await vi.advanceTimersByTimeAsync(500);
    expect(busyCalls().at(-1)).toBe(false);
  });
});

describe('toast, language and links', () => {
  it('replaces a toast and keeps the new one for 5.2 s from its arrival', async () => {
    start(defaultSettings(true), []);
    await flush();
    shell.showToast('ok', 'first');
    await vi.advanceTimersByTimeAsync(3_000);
    shell.showToast('error', 'second');
    await vi.advanceTimersByTimeAsync(5_199);
    expect(shell.state.toast?.text).toBe('second');
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.state.toast).toBeNull();
  });

  it('keeps a chosen language whose save fails and shows the error', async () => {
    start(defaultSettings(true), []);
    await flush();
    be.auto.save_settings = () => Promise.reject('Settings could not be saved: disk full');
    shell.chooseLanguage('fr');
    expect(shell.state.settingsRecord.language).toBe('fr');
    await flush();
    expect(shell.state.settingsRecord.language).toBe('fr');
    expect(shell.state.toast).toMatchObject({ kind: 'error', text: 'Settings could not be saved: disk full' });
    expect(be.argsOf('save_settings')[0]).toEqual({ settings: { ...defaultSettings(true), language: 'fr' } });
  });

  it('shows failures of links and update checks as toasts', async () => {
    start(defaultSettings(true), []);
    await flush();
    be.auto.open_external = () => Promise.reject('The link is not allowed.');
    shell.openLink('https://example.org/');
    await flush();
    expect(shell.state.toast?.text).toBe('The link is not allowed.');
    be.auto.check_for_updates = () => Promise.reject('The Kelvo Tesk update service is not available in this build.');
    shell.checkForUpdates();
    await flush();
    expect(shell.state.toast?.text).toBe('The Kelvo Tesk update service is not available in this build.');
  });
});
