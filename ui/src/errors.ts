import type { StringKey, Translate } from './i18n';

/** Back-end failures arrive as strings; anything else is turned into text first. */
export function errorString(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

const CODE = /^([a-z][a-z0-9_]+)(?::|$)/;
const CODED_MESSAGE = /^([a-z][a-z0-9_]+):\s*([\s\S]+)$/;
const THROTTLED = /HTTP 429|Too Many Requests/i;

export function errorCode(error: unknown): string {
  return CODE.exec(errorString(error))?.[1] ?? '';
}

export const errorCodeKeys: Readonly<Record<string, StringKey>> = Object.freeze({
  install_service_approval_required: 'installPermissionApprovalRequired',
  install_service_unavailable: 'installPermissionUnavailable',
});

/** The table's own entries only: inherited names such as "constructor" are not codes. */
export function errorCodeKey(error: unknown): StringKey | undefined {
  const code = errorCode(error);
  return Object.prototype.hasOwnProperty.call(errorCodeKeys, code) ? errorCodeKeys[code] : undefined;
}

export function errorText(t: Translate, error: unknown): string {
  const text = errorString(error);
  const key = errorCodeKey(text);
  if (key) return t(key);
  if (THROTTLED.test(text)) return t('requestThrottled');
  const coded = CODED_MESSAGE.exec(text);
  if (coded) {
    if (coded[1] === 'rate_limited') return t('requestThrottled');
    if (coded[1] === 'installer_not_completed') return t('systemInstallerNotCompleted');
    return coded[2];
  }
  return text;
}
