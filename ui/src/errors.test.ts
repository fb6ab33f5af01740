import { describe, expect, it } from 'vitest';
import { errorCode, errorText } from './errors';
import { createTranslator } from './i18n';

const t = createTranslator('en');

describe('errorCode', () => {
  it.each([
    ['install_service_unavailable', 'install_service_unavailable'],
    ['service_error: The service failed.', 'service_error'],
    ['rate_limited:', 'rate_limited'],
    ['a: one letter is not a code', ''],
    ['Install failed: disk full', ''],
    ['constructor: inherited name', 'constructor'],
    ['code with blank: no', ''],
    ['9code: digit first', ''],
    ['', ''],
  ])('%j gives %j', (text, code) => {
    expect(errorCode(text)).toBe(code);
  });
});

describe('errorText', () => {
  it.each([
    ['install_service_approval_required: Approve it.', t('installPermissionApprovalRequired')],
    ['install_service_unavailable', t('installPermissionUnavailable')],
    ['rate_limited: Slow down.', t('requestThrottled')],
    ['The server said HTTP 429 to us.', t('requestThrottled')],
    ['failure: too many requests were made', t('requestThrottled')],
    ['installer_not_completed: Installer closed.', t('systemInstallerNotCompleted')],
    ['service_error: The service is down.', 'The service is down.'],
    ['service_error:   spaced\nsecond line', 'spaced\nsecond line'],
    ['Download failed: timeout', 'Download failed: timeout'],
    ['x: one-letter code', 'x: one-letter code'],
    ['service_error:', 'service_error:'],
    ['constructor: not a table entry', 'not a table entry'],
    ['toString', 'toString'],
  ])('%j shows %j', (text, shown) => {
    expect(errorText(t, text)).toBe(shown);
  });

  it('turns a thrown error into its message first', () => {
    expect(errorText(t, new Error('service_error: Broken.'))).toBe('Broken.');
  });
});
