// The settings panel: a working copy of the settings record, edited and sent whole.
import { ArrowUpRight, FolderOpen, LifeBuoy, RefreshCw, Trash2, X } from 'lucide-preact';
import { useId, useState } from 'preact/hooks';
import { errorText } from '../errors';
import type { Translate } from '../i18n';
import type { TeskSettings } from '../types';
import { OverlayLayer, useUnmountGuard } from './overlay';

export function PathField({
  t,
  label,
  value,
  change,
  choose,
}: {
  t: Translate;
  label: string;
  value: string;
  change: (text: string) => void;
  choose: () => void;
}) {
  const id = useId();
  const chooseLabel = t('choosePath', { label });
  return (
    <div class="path-field">
      <label for={id}>{label}</label>
      <div class="path-control">
        <input id={id} type="text" value={value} spellcheck={false} onInput={(event) => change(event.currentTarget.value)} />
        <button type="button" aria-label={chooseLabel} title={chooseLabel} onClick={choose}>
          <FolderOpen size={17} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

function ToggleRow({
  title,
  description,
  checked,
  disabled = false,
  change,
}: {
  title: string;
  description: string;
  checked: boolean;
  disabled?: boolean;
  change: (checked: boolean) => void;
}) {
  return (
    <label class="toggle-row">
      <span class="toggle-copy">
        <strong>{title}</strong>
        <small>{description}</small>
      </span>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(event) => change(event.currentTarget.checked)} />
    </label>
  );
}

export interface SettingsPanelProps {
  t: Translate;
  mac: boolean;
  record: TeskSettings;
  close: () => void;
  /** Saves the record whole; rejects with the failure. */
  save: (record: TeskSettings) => Promise<void>;
  /** The chosen folder, or null when none was chosen. */
  chooseDirectory: () => Promise<string | null>;
  checkForUpdates: () => void;
  support: () => void;
  uninstallTesk: () => void;
}

type PathKey = 'customVst3Directory' | 'contentDirectory';

export function SettingsPanel({ t, mac, record, close, save, chooseDirectory, checkForUpdates, support, uninstallTesk }: SettingsPanelProps) {
  // Taken once when the panel opens: later changes of the record do not reach the working copy.
  const [draft, setDraft] = useState<TeskSettings>(() => ({ ...record }));
  const [error, setError] = useState('');
  const alive = useUnmountGuard();
  const set = <K extends keyof TeskSettings>(key: K, value: TeskSettings[K]) => setDraft((d) => ({ ...d, [key]: value }));

  const choose = (key: PathKey) => () => {
    void chooseDirectory().then((path) => {
      if (alive.current && path !== null) set(key, path);
    });
  };

  const submit = (event: Event) => {
    event.preventDefault();
    setError('');
    const sent = draft;
    save(sent).catch((failure) => {
      if (alive.current) setError(errorText(t, failure));
    });
  };

  return (
    <OverlayLayer kind="settings" label={t('settings')} onClose={close}>
      <form class="settings-dialog inspector-layout" onSubmit={submit}>
        <div class="inspector-heading">
          <h2>{t('settings')}</h2>
          <button type="button" class="sheet-close" data-initial-focus aria-label={t('closeSettings')} onClick={close}>
            <X size={19} aria-hidden="true" />
          </button>
        </div>
        <div class="inspector-content">
          <section>
            <h3>{t('pluginFormats')}</h3>
            <ToggleRow title="VST3" description={t('installDetectVst3')} checked={draft.installVst3} change={(v) => set('installVst3', v)} />
            {mac && (
              <ToggleRow
                title="Audio Unit"
                description={t('installDetectAu')}
                checked={draft.installAudioUnit}
                change={(v) => set('installAudioUnit', v)}
              />
            )}
          </section>
          <section>
            <h3>{t('locations')}</h3>
            <ToggleRow
              title={t('customVst3Path')}
              description={t('customVst3Description')}
              checked={draft.customVst3Enabled}
              change={(v) => set('customVst3Enabled', v)}
            />
            {draft.customVst3Enabled && (
              <PathField
                t={t}
                label={t('vst3Directory')}
                value={draft.customVst3Directory}
                change={(v) => set('customVst3Directory', v)}
                choose={choose('customVst3Directory')}
              />
            )}
            <PathField
              t={t}
              label={t('contentPath')}
              value={draft.contentDirectory}
              change={(v) => set('contentDirectory', v)}
              choose={choose('contentDirectory')}
            />
          </section>
          <section>
            <h3>{t('teskUpdates')}</h3>
            <div class="settings-quick-actions">
              <button type="button" class="secondary" onClick={checkForUpdates}>
                <span>
                  <RefreshCw size={16} strokeWidth={1.6} aria-hidden="true" />
                  {t('checkUpdates')}
                </span>
              </button>
              <button type="button" class="secondary" onClick={support}>
                <span>
                  <LifeBuoy size={16} strokeWidth={1.6} aria-hidden="true" />
                  {t('support')}
                </span>
                <ArrowUpRight size={14} aria-hidden="true" />
              </button>
            </div>
            <ToggleRow
              title={t('checkAutomatically')}
              description={t('checkAutomaticallyDescription')}
              checked={draft.checkTeskUpdatesAutomatically}
              change={(v) => set('checkTeskUpdatesAutomatically', v)}
            />
            <ToggleRow
              title={t('installAutomatically')}
              description={t('installAutomaticallyDescription')}
              checked={draft.installTeskUpdatesAutomatically}
              disabled={!draft.checkTeskUpdatesAutomatically}
              change={(v) => set('installTeskUpdatesAutomatically', v)}
            />
            {mac && !draft.installTeskUpdatesAutomatically && (
              <ToggleRow
                title={t('downloadAutomatically')}
                description={t('downloadAutomaticallyDescription')}
                checked={draft.downloadTeskUpdatesAutomatically}
                disabled={!draft.checkTeskUpdatesAutomatically}
                change={(v) => set('downloadTeskUpdatesAutomatically', v)}
              />
            )}
          </section>
          {error !== '' && (
            <p class="form-error" role="alert">
              {error}
            </p>
          )}
          <section class="settings-maintenance">
            <button type="button" class="danger-quiet" onClick={uninstallTesk}>
              <Trash2 size={15} aria-hidden="true" />
              {t('uninstallTesk')}
            </button>
          </section>
        </div>
        <div class="inspector-footer">
          <button type="button" class="secondary" onClick={close}>
            {t('cancel')}
          </button>
          <button type="submit" class="primary">
            {t('saveSettings')}
          </button>
        </div>
      </form>
    </OverlayLayer>
  );
}
