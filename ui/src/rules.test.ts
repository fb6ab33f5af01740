import { describe, expect, it } from 'vitest';
import { createTranslator } from './i18n';
import { displayProducts, isInstallable, matchesTab, statusDetail } from './rules';
import { product } from './test/fake-backend';
import type { OperationEvent } from './types';

const t = createTranslator('en');
const rec = (phase: string, message = 'msg', progress = 0): OperationEvent => ({ productId: 'kelvo.a', phase, progress, message });

describe('displayProducts', () => {
  it('shows live records as queued or updating and leaves the rest alone', () => {
    const list = [product('kelvo.a', 'update'), product('kelvo.b', 'available'), product('kelvo.c', 'partial'), product('kelvo.d', 'installed')];
    const ops = new Map<string, OperationEvent>([
      ['kelvo.a', rec('queued')],
      ['kelvo.b', rec('downloading')],
      ['kelvo.c', rec('failed')],
      ['kelvo.d', rec('completed')],
    ]);
    expect(displayProducts(list, ops).map((p) => p.state)).toEqual(['queued', 'updating', 'partial', 'updating']);
    expect(list[0].state).toBe('update');
  });
});

describe('isInstallable and matchesTab', () => {
  it.each([
    ['available', undefined, true],
    ['partial', undefined, true],
    ['update', undefined, true],
    ['installed', undefined, false],
    ['update', rec('queued'), false],
    ['update', rec('completed'), false],
    ['update', rec('failed'), true],
  ] as const)('%s with %j gives %s', (state, record, expected) => {
    expect(isInstallable(product('kelvo.a', state), record)).toBe(expected);
  });

  it('matches the all tab and the own category only', () => {
    const p = product('kelvo.a', 'available', { category: 'sound-library' });
    expect([matchesTab(p, 'all'), matchesTab(p, 'sound-library'), matchesTab(p, 'effect')]).toEqual([true, true, false]);
  });
});

describe('statusDetail', () => {
  const installed = product('kelvo.a', 'installed', { installedFormats: ['VST3', 'AU'] });
  it.each([
    ['systemInstaller phase', installed, rec('systemInstaller', 'AU + VST3'), t('systemInstallerFormats', { formats: 'AU + VST3' })],
    ['installing phase', installed, rec('installing'), t('updating')],
    ['uninstalling phase', installed, rec('uninstalling'), t('uninstalling')],
    ['phase without a key', installed, rec('mounting', 'Mounting image'), 'Mounting image'],
    ['completed record falls through', installed, rec('completed'), t('formatsDetected', { formats: 'VST3 + AU' })],
    ['update with a version', product('kelvo.a', 'update', { availableVersion: '2.1.0' }), undefined, t('version', { version: '2.1.0' })],
    ['update without a version', product('kelvo.a', 'update'), undefined, t('newerVersionReady')],
    ['partial missing VST3', product('kelvo.a', 'partial', { installedFormats: ['AU'] }), undefined, t('missingFormats', { formats: 'VST3' })],
    ['partial with nothing missing', product('kelvo.a', 'partial', { requiredFormats: ['AU'], installedFormats: ['AU'] }), undefined, t('formatsMissing')],
    ['available', product('kelvo.a', 'available'), undefined, t('readyForDevice')],
    ['shown updating', product('kelvo.a', 'updating'), rec('completed'), t('installingVerifiedFiles')],
  ])('%s', (_name, p, record, expected) => {
    expect(statusDetail(t, p, record)).toBe(expected);
  });
});
