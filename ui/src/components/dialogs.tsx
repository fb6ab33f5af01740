// The install-permission dialog and the two removal confirmations.
import { useState } from 'preact/hooks';
import { errorText } from '../errors';
import type { Translate } from '../i18n';
import type { InstallRequest, Product } from '../types';
import { OverlayLayer, useUnmountGuard } from './overlay';

export function InstallPermissionDialog({
  t,
  request,
  cancel,
  enable,
}: {
  t: Translate;
  request: InstallRequest;
  cancel: () => void;
  enable: () => void;
}) {
  const { phase } = request;
  let primary = t('installPermissionEnable');
  if (phase === 'enabling') primary = t('pleaseWait');
  else if (phase === 'waiting') primary = t('installPermissionOpenSettings');
  return (
    <OverlayLayer label={t('installPermissionTitle')} onClose={cancel}>
      <div class="confirm-dialog">
        <h2>{t('installPermissionTitle')}</h2>
        {phase === 'failed' ? (
          <p class="form-error" role="alert">
            {t(request.failure ?? 'installPermissionFailed')}
          </p>
        ) : phase === 'waiting' ? (
          <p role="status">{t('installPermissionWaiting')}</p>
        ) : (
          <p>{t('installPermissionDescription')}</p>
        )}
        <div class="dialog-footer">
          <button type="button" class="secondary" onClick={cancel}>
            {t('cancel')}
          </button>
          <button type="button" class="primary" disabled={phase === 'enabling'} onClick={enable}>
            {primary}
          </button>
        </div>
      </div>
    </OverlayLayer>
  );
}

export function UninstallProductDialog({
  t,
  product,
  close,
  remove: removeProduct,
}: {
  t: Translate;
  product: Product;
  close: () => void;
  /** Runs the removal; settles when the command does. */
  remove: (removeEverything: boolean) => Promise<void>;
}) {
  const [removeEverything, setRemoveEverything] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const alive = useUnmountGuard();

  const remove = () => {
    setBusy(true);
    setError('');
    // The command goes on when the dialog is closed meanwhile; its success still reports.
    removeProduct(removeEverything).then(
      () => {
        if (alive.current) setBusy(false);
      },
      (failure) => {
        if (!alive.current) return;
        setError(errorText(t, failure));
        setBusy(false);
      },
    );
  };

  return (
    <OverlayLayer alert label={`${t('uninstall')} ${product.name}`} onClose={close}>
      <div class="confirm-dialog">
        <small class="dialog-eyebrow">{t('uninstall').toUpperCase()}</small>
        <h2>{t('removeProduct', { product: product.name })}</h2>
        <p>{t('removeDescription')}</p>
        <label class="toggle-row">
          <span class="toggle-copy">
            <strong>{t('removeCreativeData')}</strong>
            <small>{t('removeCreativeDataDescription')}</small>
          </span>
          <input type="checkbox" checked={removeEverything} onChange={(event) => setRemoveEverything(event.currentTarget.checked)} />
        </label>
        {error !== '' && <p class="form-error">{error}</p>}
        <div class="dialog-footer">
          <button type="button" class="secondary" onClick={close}>
            {t('cancel')}
          </button>
          <button type="button" class="danger-action" disabled={busy} onClick={remove}>
            {busy ? t('removing') : t('uninstall')}
          </button>
        </div>
      </div>
    </OverlayLayer>
  );
}

export function UninstallTeskDialog({ t, close, remove: removeTesk }: { t: Translate; close: () => void; remove: () => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const alive = useUnmountGuard();

  const remove = () => {
    setBusy(true);
    setError('');
    // On success the application moves itself to the Bin and quits: the button stays busy.
    removeTesk().catch((failure) => {
      if (!alive.current) return;
      setError(errorText(t, failure));
      setBusy(false);
    });
  };

  return (
    <OverlayLayer alert label={t('uninstallTeskQuestion')} onClose={close}>
      <div class="confirm-dialog">
        <h2>{t('uninstallTeskQuestion')}</h2>
        <p>{t('uninstallTeskDescription')}</p>
        {error !== '' && <p class="form-error">{error}</p>}
        <div class="dialog-footer">
          <button type="button" class="secondary" onClick={close}>
            {t('cancel')}
          </button>
          <button type="button" class="danger-action" disabled={busy} onClick={remove}>
            {busy ? t('removingTesk') : t('uninstallTesk')}
          </button>
        </div>
      </div>
    </OverlayLayer>
  );
}
