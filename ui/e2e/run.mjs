// Browser tests of the built page: Debian's chromium, driven by playwright-core, against a scripted
// back end. KELVO_UI_DIST names the built page (default dist/); screenshots go to
// KELVO_UI_ARTEFACTS (default test-results/). KELVO_UI_POLICY names the module with the page's
// security policy that the CMake build writes from the application's context
// (by hand: KELVO_UI_POLICY=<build folder>/ui/security-policy.mjs npm run test:browser).
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { runnerImport } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const dist = resolve(root, process.env.KELVO_UI_DIST ?? 'dist');
const artefacts = resolve(root, process.env.KELVO_UI_ARTEFACTS ?? 'test-results');
mkdirSync(artefacts, { recursive: true });

if (!process.env.KELVO_UI_POLICY) throw new Error('KELVO_UI_POLICY must name the security-policy module the CMake build writes');
// The page's security policy, as the application serves it.
const { CONTENT_SECURITY_POLICY: CSP } = await import(pathToFileURL(resolve(root, process.env.KELVO_UI_POLICY)).href);

// The interface's own string tables, loaded from their sources through Vite.
const { module: i18n } = await runnerImport('/src/i18n/index.ts', { root, configFile: false, logLevel: 'error' });
const { stringTables } = i18n;

const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ttf': 'font/ttf',
  '.otf': 'font/otf',
};

/** One text of a language's string table. */
const tableText = (language, key) => stringTables[language][key];

const en = (key) => tableText('en', key);

function product(id, state, extra = {}) {
  const presentation = {
    'kelvo.zavel': ['/assets/zavel-art.png', '#c89a6d', 'zavel'],
    'kelvo.quilem': ['/assets/quilem-art.png', '#ef6457', 'quilem'],
    'kelvo.ondrail': ['/assets/ondrail-art.jpg', '#b8d2ba', 'ondrail'],
    'kelvo.borvane': ['/assets/borvane-art.png', '#e9875f', 'climate'],
  }[id] ?? ['/assets/pellin-art.png', '#aab9f0', 'pellin'];
  const name = id.slice(6, 7).toUpperCase() + id.slice(7);
  return {
    id,
    name,
    category: 'effect',
    functionalType: 'Effect',
    description: `${name} shapes sound with patient, musical detail.`,
    version: '1.4.0',
    availableVersion: null,
    formats: ['VST3', 'AU'],
    requiredFormats: ['VST3', 'AU'],
    installedFormats: state === 'available' ? [] : ['VST3', 'AU'],
    artwork: presentation[0],
    accent: presentation[1],
    nameStyle: presentation[2],
    state,
    owned: true,
    releaseChannel: 'stable',
    price: null,
    productPageUrl: `https://kelvoaudio.com/products/${id}`,
    purchaseUrl: `https://kelvoaudio.com/buy/${id}`,
    releaseNotesUrl: `https://kelvoaudio.com/notes/${id}`,
    ...extra,
  };
}

const PRODUCTS = [
  product('kelvo.borvane', 'available', { category: 'sound-library', functionalType: 'Sound library' }),
  product('kelvo.ondrail', 'available', { category: 'instrument', functionalType: 'Synthesiser' }),
  product('kelvo.pellin', 'installed', { functionalType: 'Reverb' }),
  product('kelvo.quilem', 'partial', { installedFormats: ['VST3'], releaseChannel: 'beta', functionalType: 'Delay' }),
  product('kelvo.zavel', 'update', { availableVersion: '2.1.0', functionalType: 'Saturator' }),
];

const SETTINGS = {
  schema: 3,
  language: 'en',
  installVst3: true,
  installAudioUnit: true,
  customVst3Enabled: false,
  customVst3Directory: '',
  contentDirectory: '/Users/Shared/Kelvo Audio',
  checkTeskUpdatesAutomatically: true,
  downloadTeskUpdatesAutomatically: true,
  installTeskUpdatesAutomatically: true,
};

let server;
let origin;
// Paths the page asked for that the build does not hold.
const missing = new Set();
let browser;
let profile;

before(async () => {
  readFileSync(join(dist, 'index.html'));
  server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP });
      res.end(body);
    } catch {
      if (path !== '/favicon.ico') missing.add(path);
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  origin = `http://127.0.0.1:${server.address().port}`;
  profile = mkdtempSync(join(tmpdir(), 'kelvo-ui-browser-'));
  browser = await chromium.launch({
    executablePath: process.env.KELVO_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: join(profile, 'config'), XDG_CACHE_HOME: join(profile, 'cache') },
  });
});

after(async () => {
  await browser?.close();
  await new Promise((ok) => (server ? server.close(ok) : ok()));
  if (profile) rmSync(profile, { recursive: true, force: true });
});

/** Opens the page with the scripted back end; `answers` override the defaults per command. */
async function open(answers = {}, { width = 1100, height = 780, userAgent, reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    userAgent: userAgent ?? 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    reducedMotion,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // Missing files are reported once for the whole run, below.
    if (message.type() === 'error' && !message.text().includes('status of 404')) problems.push(`console: ${message.text()}`);
  });
  const config = {
    answers: {
      get_products: { value: PRODUCTS },
      get_settings: { value: SETTINGS },
      get_tesk_update_status: { value: 'idle' },
      install_service_status: { value: 'enabled' },
      install_product: { hold: true },
      ...answers,
    },
  };
  await page.addInitScript({ content: `window.__FAKE_CONFIG__ = ${JSON.stringify(config)};` });
  await page.addInitScript({ path: join(here, 'fake-backend.js') });
  await page.addInitScript(() => {
    window.__CSP_VIOLATIONS__ = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__CSP_VIOLATIONS__.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.goto(`${origin}/index.html`);
  const api = {
    page,
    problems,
    calls: (command) => page.evaluate((c) => window.__FAKE__.argsOf(c), command),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__FAKE__.emit(e, p), [event, payload]),
    settle: (command, how, value) => page.evaluate(([c, h, v]) => window.__FAKE__.settle(c, h, v), [command, how, value]),
    answer: (command, answer) => page.evaluate(([c, a]) => (window.__FAKE__.answers[c] = a), [command, answer]),
    held: (command) => page.waitForFunction((c) => window.__FAKE__.heldCount(c) > 0, command),
    shot: (name) => page.screenshot({ path: join(artefacts, `${name}.png`) }),
    close: async () => {
      const violations = await page.evaluate(() => window.__CSP_VIOLATIONS__);
      await context.close();
      assert.deepEqual(violations, [], 'no security-policy violations');
      assert.deepEqual(problems, [], 'no page errors');
    },
  };
  return api;
}

const row = (page, id) => page.locator('.product-row').filter({ has: page.locator('.product-title', { hasText: id }) });

describe('the interface in the browser', { concurrency: 4 }, () => {
  test('Your Products shows each state, and operations show queued and updating with progress', async () => {
    const ui = await open();
    const { page } = ui;
    await page.locator('.product-row').nth(4).waitFor();
    const states = await page.locator('.product-row').evaluateAll((rows) => rows.map((r) => r.dataset.state));
    assert.deepEqual(states, ['available', 'available', 'installed', 'partial', 'update']);
    assert.equal(await page.locator('.page-head p').textContent(), en('productCount').replace('{count}', '5') + en('oneUpdateAvailable'));
    assert.equal(await row(page, 'Pellin').locator('.row-action').count(), 0);
    assert.equal(await row(page, 'Quilem').locator('.product-state span').textContent(), en('missingFormats').replace('{formats}', 'AU'));
    assert.equal(await row(page, 'Zavel').locator('.product-state span').textContent(), en('version').replace('{version}', '2.1.0'));
    assert.equal(await row(page, 'Quilem').locator('.beta-tag').textContent(), en('beta'));
    const partialDot = await row(page, 'Quilem').locator('.product-state').evaluate((el) => getComputedStyle(el, '::before').backgroundColor);
    assert.equal(partialDot, 'rgb(225, 177, 133)');
    const fonts = await page.evaluate(() => [...document.querySelectorAll('.product-title')].map((el) => getComputedStyle(el).fontFamily));
    assert.match(fonts[1], /Basteleur/);
    assert.match(fonts[0], /Climate/);
    await ui.shot('products-states');

    await ui.emit('tesk-operation', { productId: 'kelvo.ondrail', phase: 'queued', progress: 0, message: 'Waiting in install queue' });
    await ui.emit('tesk-operation', { productId: 'kelvo.zavel', phase: 'downloading', progress: 0.5, message: 'Downloading' });
    const zavel = row(page, 'Zavel');
    await page.waitForSelector('.product-row[data-state="updating"]');
    assert.equal(await row(page, 'Ondrail').getAttribute('data-state'), 'queued');
    assert.equal(await row(page, 'Ondrail').locator('.row-action').isDisabled(), true);
    assert.equal(await zavel.locator('.product-state strong').textContent(), en('updating'));
    assert.equal(await zavel.locator('.product-state span').textContent(), en('downloading'));
    const [bar, whole] = await zavel.evaluate((el) => [el.querySelector('.row-progress').getBoundingClientRect().width, el.getBoundingClientRect().width]);
    assert.ok(Math.abs(bar - whole / 2) < 2, `progress bar ${bar} of ${whole}`);
    assert.equal(await row(page, 'Ondrail').locator('.row-progress').count(), 0);
    const accentDot = await zavel.locator('.product-state').evaluate((el) => getComputedStyle(el, '::before').backgroundColor);
    assert.equal(accentDot, 'rgb(200, 154, 109)');
    assert.equal(await page.locator('.update-all').count(), 0, 'updates with live records do not count');
    await ui.shot('products-operations');
    await ui.close();
  });

  test('Explore lists stable products and follows the tab', async () => {
    const ui = await open();
    const { page } = ui;
    await page.getByRole('button', { name: en('explore'), exact: true }).click();
    await page.locator('.explore-row').nth(3).waitFor();
    assert.equal(await page.locator('.explore-row').count(), 4);
    assert.equal(await page.locator('.page-head p').textContent(), en('availableProducts').replace('{count}', '4'));
    await ui.shot('explore');
    await page.getByRole('button', { name: en('instruments') }).click();
    assert.equal(await page.locator('.page-head p').textContent(), en('oneAvailableProduct'));
    await page.getByRole('button', { name: en('standalones') }).click();
    assert.equal(await page.locator('.empty-state').textContent(), en('availableProducts').replace('{count}', '0'));
    await page.getByRole('button', { name: en('yourProducts') }).click();
    assert.equal(await page.locator('.empty-state span').textContent(), en('noProductsInCategory'));
    await page.locator('.empty-state button').click();
    assert.equal(await page.locator('.explore-workspace').count(), 1);
    await ui.close();
  });

  test('loading, then a failed first refresh shows a toast and the empty state', async () => {
    const ui = await open({ get_products: { hold: true } });
    const { page } = ui;
    await page.locator('.catalog-loading').waitFor();
    await ui.shot('loading');
    await ui.held('get_products');
    await ui.settle('get_products', 'reject', 'service_error: The catalogue is unavailable.');
    await page.locator('.tesk-toast.error').waitFor();
    assert.equal(await page.locator('.tesk-toast span').textContent(), 'The catalogue is unavailable.');
    assert.equal(await page.locator('.catalog-loading').count(), 0);
    assert.equal(await page.locator('.empty-state').count(), 1);
    await ui.shot('load-failed');
    await page.getByRole('button', { name: en('dismiss') }).click();
    assert.equal(await page.locator('.tesk-toast').count(), 0);
    await ui.close();
  });

  test('the product menu and the details panel', async () => {
    const ui = await open();
    const { page } = ui;
    const pellin = row(page, 'Pellin');
    const menuButton = pellin.locator('.row-menu');
    await menuButton.click();
    const menu = page.locator('.tesk-popover.product-menu');
    await menu.waitFor();
    assert.equal(await menu.getByRole('button').count(), 3);
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.tesk-popover') !== null), true);
    await ui.shot('product-menu');
    await page.keyboard.press('Escape');
    assert.equal(await menu.count(), 0);
    assert.equal(await menuButton.evaluate((el) => el === document.activeElement), true);

    await row(page, 'Borvane').locator('.row-menu').click();
    assert.equal(await page.locator('.tesk-popover.product-menu').getByRole('button').count(), 2, 'no uninstall for an available product');
    await page.locator('.tesk-popover').getByRole('button', { name: en('releaseNotes') }).click();
    assert.deepEqual(await ui.calls('open_external'), [{ url: 'https://kelvoaudio.com/notes/kelvo.borvane' }]);

    await row(page, 'Zavel').locator('.row-hit-area').click();
    const panel = page.locator('.overlay-layer.panel');
    await panel.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('sheet-close')), true);
    assert.equal(await page.locator('.tesk-body').getAttribute('aria-hidden'), 'true');
    assert.equal(await panel.locator('.inspector-footer .primary').textContent(), en('update'));
    await ui.shot('details-update');
    await ui.emit('tesk-operation', { productId: 'kelvo.zavel', phase: 'queued', progress: 0, message: 'Waiting in install queue' });
    await page.waitForFunction(() => document.querySelector('.inspector-footer .primary')?.disabled);
    assert.equal(await panel.locator('.inspector-footer .primary').textContent(), en('queued'));
    await page.keyboard.press('Escape');
    assert.equal(await panel.count(), 0);

    await row(page, 'Pellin').locator('.row-hit-area').click();
    assert.equal(await page.locator('.inspector-footer').isVisible(), false, 'no footer for an installed product');
    await ui.shot('details-installed');
    await ui.close();
  });

  test('install permission: offered, enabling, waiting, failed and enabled', async () => {
    const ui = await open({ install_service_status: { value: 'notRegistered' }, enable_install_service: { hold: true } });
    const { page } = ui;
    await row(page, 'Ondrail').locator('.row-action').click();
    const dialog = page.locator('.overlay-layer.modal .confirm-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('p').textContent(), en('installPermissionDescription'));
    await ui.shot('permission-offered');

    await dialog.locator('.primary').click();
    await ui.held('enable_install_service');
    assert.equal(await dialog.locator('.primary').isDisabled(), true);
    assert.equal(await dialog.locator('.primary').textContent(), en('pleaseWait'));
    await ui.shot('permission-enabling');

    await ui.settle('enable_install_service', 'resolve', 'requiresApproval');
    await page.getByRole('status').filter({ hasText: en('installPermissionWaiting') }).waitFor();
    assert.equal(await dialog.locator('.primary').textContent(), en('installPermissionOpenSettings'));
    await ui.shot('permission-waiting');

    await ui.answer('install_service_status', { reject: 'install_service_unavailable: The service is gone.' });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await dialog.locator('.form-error').waitFor();
    assert.equal(await dialog.locator('.form-error').textContent(), en('installPermissionUnavailable'));
    assert.equal(await dialog.locator('.primary').textContent(), en('installPermissionEnable'));
    await ui.shot('permission-failed');

    await dialog.locator('.primary').click();
    await ui.held('enable_install_service');
    await ui.settle('enable_install_service', 'resolve', 'enabled');
    await page.waitForSelector('.confirm-dialog', { state: 'detached' });
    assert.deepEqual(await ui.calls('install_product'), [{ productId: 'kelvo.ondrail' }]);
    assert.equal(await row(page, 'Ondrail').getAttribute('data-state'), 'queued');
    await ui.settle('install_product', 'resolve', { productId: 'kelvo.ondrail', state: 'installed', version: '1.4.0' });
    await page.locator('.tesk-toast.ok').waitFor();
    assert.equal(await page.locator('.tesk-toast span').textContent(), en('installed'));
    await ui.close();
  });

  test('settings: edit, refusal, save', async () => {
    const ui = await open({ save_settings: { reject: 'Settings are invalid: choose at least one format.' }, choose_directory: { value: '/Volumes/Samples' } });
    const { page } = ui;
    await page.getByRole('button', { name: en('settings'), exact: true }).click();
    const panel = page.locator('.settings-panel');
    await panel.waitFor();
    await ui.shot('settings');
    const boxes = panel.locator('input[type="checkbox"]');
    await boxes.nth(2).check();
    const vst3 = panel.getByLabel(en('vst3Directory'), { exact: true });
    await vst3.fill('/Users/me/VST3');
    await panel.getByRole('button', { name: en('choosePath').replace('{label}', en('contentPath')) }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.path-field input')].some((i) => i.value === '/Volumes/Samples'));
    await boxes.nth(0).uncheck();
    await boxes.nth(1).uncheck();
    await panel.getByRole('checkbox').nth(4).uncheck();
    assert.equal(await panel.getByText(en('downloadAutomatically'), { exact: true }).count(), 1, 'download switch shows once install is off');
    await panel.getByRole('checkbox').nth(3).uncheck();
    assert.equal(await panel.getByRole('checkbox').nth(4).isDisabled(), true);
    await vst3.press('Enter');
    await panel.locator('.form-error').waitFor();
    assert.equal(await panel.locator('.form-error').textContent(), 'Settings are invalid: choose at least one format.');
    await ui.shot('settings-refused');
    const [sent] = await ui.calls('save_settings');
    assert.deepEqual(sent.settings, {
      ...SETTINGS,
      installVst3: false,
      installAudioUnit: false,
      customVst3Enabled: true,
      customVst3Directory: '/Users/me/VST3',
      contentDirectory: '/Volumes/Samples',
      checkTeskUpdatesAutomatically: false,
      installTeskUpdatesAutomatically: false,
    });

    await ui.answer('save_settings', { value: null });
    await boxes.nth(0).check();
    await boxes.nth(2).uncheck();
    await panel.getByRole('button', { name: en('saveSettings') }).click();
    await page.locator('.tesk-toast.ok').waitFor();
    assert.equal(await page.locator('.tesk-toast span').textContent(), en('settingsSaved'));
    assert.equal(await panel.count(), 0);
    const saved = (await ui.calls('save_settings'))[1].settings;
    assert.equal(saved.customVst3Enabled, false);
    assert.equal(saved.customVst3Directory, '/Users/me/VST3', 'a hidden path is still sent');

    await page.getByRole('button', { name: en('settings'), exact: true }).click();
    await page.locator('.settings-panel .sheet-close').click();
    assert.equal(await page.locator('.settings-panel').count(), 0);
    await ui.close();
  });

  test('uninstalling a product and the application', async () => {
    const ui = await open({ uninstall_product: { hold: true }, uninstall_tesk: { hold: true } });
    const { page } = ui;
    await row(page, 'Pellin').locator('.row-menu').click();
    await page.locator('.tesk-popover .danger').click();
    const dialog = page.locator('.confirm-dialog');
    await dialog.waitFor();
    assert.equal(await page.getByRole('alertdialog').getAttribute('aria-label'), `${en('uninstall')} Pellin`);
    assert.equal(await dialog.locator('.dialog-eyebrow').textContent(), en('uninstall').toUpperCase());
    await dialog.locator('input[type="checkbox"]').check();
    await ui.shot('uninstall-product');
    await dialog.locator('.danger-action').click();
    await ui.held('uninstall_product');
    assert.equal(await dialog.locator('.danger-action').textContent(), en('removing'));
    assert.deepEqual(await ui.calls('uninstall_product'), [{ productId: 'kelvo.pellin', removeEverything: true }]);
    await ui.settle('uninstall_product', 'reject', 'service_error: The helper refused.');
    await dialog.locator('.form-error').waitFor();
    assert.equal(await dialog.locator('.form-error').textContent(), 'The helper refused.');
    await dialog.locator('.danger-action').click();
    await ui.held('uninstall_product');
    await dialog.locator('.secondary').click();
    assert.equal(await dialog.count(), 0);
    await ui.settle('uninstall_product', 'resolve', { productId: 'kelvo.pellin', state: 'available', version: null });
    await page.locator('.tesk-toast.ok').waitFor();
    assert.equal(await page.locator('.tesk-toast span').textContent(), en('uninstalled').replace('{product}', 'Pellin'));

    await page.getByRole('button', { name: en('settings'), exact: true }).click();
    await page.locator('.danger-quiet').click();
    const tesk = page.locator('.confirm-dialog');
    await tesk.waitFor();
    await tesk.locator('.danger-action').click();
    await ui.held('uninstall_tesk');
    await ui.settle('uninstall_tesk', 'reject', 'Kelvo Tesk could not be moved to the Bin: permission denied');
    await tesk.locator('.form-error').waitFor();
    assert.equal(await tesk.locator('.danger-action').isDisabled(), false);
    await ui.shot('uninstall-tesk-failed');
    await tesk.locator('.danger-action').click();
    await ui.held('uninstall_tesk');
    await ui.settle('uninstall_tesk', 'resolve', null);
    await page.waitForTimeout(0);
    assert.equal(await tesk.locator('.danger-action').textContent(), en('removingTesk'));
    assert.equal(await tesk.locator('.danger-action').isDisabled(), true);
    await ui.close();
  });

  test('the language menu switches to each of the five languages', async () => {
    const ui = await open();
    const { page } = ui;
    await page.locator('.product-row').first().waitFor();
    const seen = new Set();
    for (const code of ['de', 'es', 'fr', 'pt', 'en']) {
      await page.locator('.language-button').click();
      const menu = page.locator('.tesk-popover.language-menu');
      await menu.waitFor();
      assert.deepEqual(await menu.getByRole('button').allTextContents(), ['Deutsch', 'English', 'Español', 'Français', 'Português']);
      await menu.locator(`button[lang="${code}"]`).click();
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      assert.equal(await menu.count(), 0);
      assert.equal(await page.locator('.language-button span').textContent(), code.toUpperCase());
      const heading = await page.locator('.page-head h1').textContent();
      assert.equal(heading, tableText(code, 'yourProducts'));
      assert.equal(await page.locator('.tesk-toast').count(), 0);
      seen.add(heading);
      await ui.shot(`language-${code}`);
    }
    assert.equal(seen.size, 5, 'five different headings');
    assert.deepEqual((await ui.calls('save_settings')).map((a) => a.settings.language), ['de', 'es', 'fr', 'pt', 'en']);
    assert.ok((await ui.calls('mark_frontend_ready')).length >= 6, 'the start runs again for each language');
    await ui.close();
  });

  test('update notice stages and the restart layer', async () => {
    const ui = await open();
    const { page } = ui;
    await page.locator('.product-row').first().waitFor();
    for (const [stage, title] of [
      ['found', 'teskUpdateFound'],
      ['downloading', 'teskUpdateDownloading'],
      ['waiting', 'teskUpdateReady'],
    ]) {
      await ui.emit('tesk-self-update', stage);
      await page.locator('.tesk-update-notice strong', { hasText: en(title) }).waitFor();
      await ui.shot(`update-${stage}`);
    }
    await row(page, 'Pellin').locator('.row-menu').click();
    await page.locator('.tesk-popover').waitFor();
    await ui.emit('tesk-self-update', 'restarting');
    const layer = page.locator('.tesk-update-layer');
    await layer.waitFor();
    assert.equal(await page.locator('.tesk-popover').count(), 0);
    assert.equal(await layer.evaluate((el) => el === document.activeElement), true);
    assert.equal(await page.locator('#tesk-restart-title').textContent(), en('updatingTesk'));
    assert.equal(await page.locator('.tesk-update-notice').count(), 0);
    await page.mouse.click(1040, 60);
    assert.equal(await page.locator('.settings-panel').count(), 0, 'nothing behind the layer can be reached');
    await ui.shot('restarting');
    await ui.close();
  });

  test('narrow and wide layouts', async () => {
    const ui = await open({}, { width: 920, height: 700 });
    const { page } = ui;
    await page.locator('.product-row').first().waitFor();
    const columns = await page.locator('.product-row').first().evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' '));
    assert.equal(columns[0], '54px');
    assert.equal(columns[3], '96px');
    assert.equal(await page.locator('.row-artwork').first().evaluate((el) => el.getBoundingClientRect().width), 54);
    await ui.shot('narrow-920');
    await page.setViewportSize({ width: 780, height: 580 });
    await ui.shot('narrow-780');
    await page.setViewportSize({ width: 1300, height: 780 });
    const wide = await page.locator('.workspace').evaluate((el) => el.getBoundingClientRect().toJSON());
    assert.equal(wide.width, 1220);
    assert.equal(wide.left, 40);
    const row66 = await page.locator('.product-row').first().evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ')[0]);
    assert.equal(row66, '66px');
    await ui.close();
  });

  test('the language menu near the window edge and the window strip', async () => {
    const ui = await open({}, { width: 780, height: 580 });
    const { page } = ui;
    await page.locator('.product-row').first().waitFor();
    await page.locator('.language-button').click();
    const box = await page.locator('.tesk-popover').boundingBox();
    const anchor = await page.locator('.language-button').boundingBox();
    assert.ok(box.x + box.width <= 780 - 8 + 0.5, 'kept inside the viewport');
    assert.ok(Math.abs(box.y - (anchor.y + anchor.height + 5)) < 1, 'placed below its anchor');
    await page.mouse.click(300, 300);
    assert.equal(await page.locator('.tesk-popover').count(), 0, 'a press elsewhere closes it');
    await page.mouse.move(400, 10);
    await page.mouse.down();
    await page.mouse.up();
    assert.ok((await ui.calls('__startDragging')).length >= 1);
    for (const selector of ['.window-chrome', '.app-header', '.brand-mark']) {
      assert.notEqual(await page.locator(selector).getAttribute('data-tesk-drag-region'), null, selector);
    }
    await ui.close();
  });

  test('while a request is checking, clicks and keys do nothing but still count as activity', async () => {
    const ui = await open({ install_service_status: { hold: true } });
    const { page } = ui;
    await row(page, 'Ondrail').locator('.row-action').click();
    await ui.held('install_service_status');
    const before = (await ui.calls('set_update_activity')).length;
    await page.getByRole('button', { name: en('settings'), exact: true }).click({ noWaitAfter: true });
    await page.keyboard.press('Tab');
    assert.equal(await page.locator('.settings-panel').count(), 0);
    const after = await ui.calls('set_update_activity');
    assert.ok(after.length > before && after.slice(before).every((a) => a.busy === true));
    await ui.settle('install_service_status', 'resolve', 'unavailable');
    await page.locator('.tesk-toast.error').waitFor();
    assert.equal(await page.locator('.tesk-toast span').textContent(), en('installPermissionUnavailable'));
    assert.equal(await page.locator('.confirm-dialog').count(), 0);
    await ui.close();
  });

  test('dialogs keep Tab inside and give the focus back; a menu closes when its row scrolls away', async () => {
    const ui = await open({}, { width: 1000, height: 600 });
    const { page } = ui;
    const menuButton = row(page, 'Pellin').locator('.row-menu');
    await menuButton.click();
    await page.locator('.tesk-popover .danger').click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    const focusedClass = () => page.evaluate(() => document.activeElement?.className ?? '');
    assert.equal(await focusedClass(), 'overlay-frame', 'the frame takes the focus when nothing is marked');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedClass(), 'danger-action');
    await page.keyboard.press('Tab');
    assert.equal(await dialog.locator('input[type="checkbox"]').evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.activeElement?.classList.contains('row-menu'));

    await row(page, 'Zavel').locator('.row-menu').click();
    await page.locator('.tesk-popover').waitFor();
    await page.locator('.product-list').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator('.product-list').evaluate((el) => (el.scrollTop = 0));
    const listBox = await page.locator('.product-list').boundingBox();
    const zavelBox = await row(page, 'Zavel').boundingBox();
    if (zavelBox.y >= listBox.y + listBox.height) {
      await page.locator('.tesk-popover').waitFor({ state: 'detached' });
    }
    await row(page, 'Borvane').locator('.row-menu').click();
    await page.locator('.tesk-popover').waitFor();
    await page.locator('.product-list').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator('.tesk-popover').waitFor({ state: 'detached' });
    await ui.close();
  });

  // Runs after the others (the suite's tests start in order): every file the pages asked for exists.
  test('every file the page loads is built', { skip: !existsSync(join(root, 'scripts', 'make-assets.mjs')) }, async () => {
    const ui = await open();
    await ui.page.locator('.product-row').first().waitFor();
    await ui.page.evaluate(() => document.fonts.ready);
    await ui.close();
    assert.deepEqual([...missing], []);
  });
});
