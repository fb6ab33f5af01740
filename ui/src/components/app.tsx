// The root component: renders the shell's state and hands the views their data and actions.
import { ArrowDownToLine, Check, Globe, RefreshCw, Settings, X } from 'lucide-preact';
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef } from 'preact/hooks';
import { languageChoices, type Translate } from '../i18n';
import { bodyInert, permissionDialogShown, restarting, type Shell } from '../shell';
import { SUPPORT_URL, type Product, type TeskUpdateStatus, type Toast as ToastRecord } from '../types';
import { InstallPermissionDialog, UninstallProductDialog, UninstallTeskDialog } from './dialogs';
import { Popover } from './overlay';
import { ExploreView, ProductDetails, ProductsView, type RowActions } from './products';
import { SettingsPanel } from './settings';


function RestartLayer({ t }: { t: Translate }) {
  const layer = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => layer.current?.focus({ preventScroll: true }), []);
  return (
    <div
      ref={layer}
      class="overlay-layer modal tesk-update-layer"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby="tesk-restart-title"
      aria-describedby="tesk-restart-description"
      tabIndex={-1}
    >
      <div class="overlay-scrim" />
      <div class="overlay-frame tesk-restart-dialog">
        <div class="tesk-update-icon" aria-hidden="true">
          <RefreshCw size={20} strokeWidth={1.5} />
        </div>
        <h2 id="tesk-restart-title">{t('updatingTesk')}</h2>
        <p id="tesk-restart-description">{t('teskUpdateReopening')}</p>
      </div>
    </div>
  );
}

function UpdateNotice({ t, stage, shown }: { t: Translate; stage: TeskUpdateStatus; shown: boolean }) {
  const visible = shown && stage !== 'idle' && stage !== 'restarting';
  const title = stage === 'waiting' ? t('teskUpdateReady') : stage === 'downloading' ? t('teskUpdateDownloading') : t('teskUpdateFound');
  const text = stage === 'waiting' ? t('teskUpdateWaitsForIdle') : t('teskUpdateAutomaticRestart');
  return (
    <div class="tesk-update-status" role="status" aria-atomic="true">
      {visible && (
        <div class="tesk-update-notice" key={stage}>
          <div class="tesk-update-message">
            <div class="tesk-update-icon" aria-hidden="true">
              {stage === 'waiting' ? <Check size={16} strokeWidth={1.65} /> : <ArrowDownToLine size={16} strokeWidth={1.65} />}
            </div>
            <div>
              <strong>{title}</strong>
              <p>{text}</p>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

function Toast({ t, toast, dismiss }: { t: Translate; toast: ToastRecord; dismiss: () => void }) {
  return (
    <div class={`tesk-toast ${toast.kind}`} role="status" key={toast.serial}>
      <span>{toast.text}</span>
      <button type="button" aria-label={t('dismiss')} title={t('dismiss')} onClick={dismiss}>
        <X size={15} aria-hidden="true" />
      </button>
    </div>
  );
}

function useShellState(shell: Shell) {
  const [, rerender] = useReducer((n: number, _: void) => n + 1, 0);
  useLayoutEffect(() => shell.subscribe(() => rerender()), [shell]);
  return shell.state;
}

export interface AppProps {
  shell: Shell;
  mac: boolean;
}

export function App({ shell, mac }: AppProps) {
  const state = useShellState(shell);
  const t = shell.t;
  const languageButton = useRef<HTMLButtonElement>(null);
  const root = useRef<HTMLElement>(null);
  const isRestarting = restarting(state);
  const inert = bodyInert(state);
  const blocking = isRestarting || state.installRequest?.phase === 'checking';

  useEffect(() => {
    shell.start();
    return () => shell.dispose();
  }, [shell]);

  useEffect(() => {
    document.documentElement.lang = state.settingsRecord.language;
  }, [state.settingsRecord.language]);

  // While restarting or checking an install request, no click or key reaches a control.
  useEffect(() => {
    const el = root.current;
    if (!el || !blocking) return;
    const stop = (event: Event) => {
      event.preventDefault();
      event.stopPropagation();
    };
    el.addEventListener('click', stop, true);
    el.addEventListener('keydown', stop, true);
    return () => {
      el.removeEventListener('click', stop, true);
      el.removeEventListener('keydown', stop, true);
    };
  }, [blocking]);

  const products = useMemo(() => shell.displayProducts, [state.productList, state.operations]);

  const rowActions: RowActions = {
    openDetails: (product: Product) => shell.update({ menuProductId: null, detailsProduct: product }),
    act: (id: string) => shell.requestInstall([id]),
    toggleMenu: (id: string) => shell.update({ menuProductId: shell.state.menuProductId === id ? null : id }),
    dismissMenu: () => shell.update({ menuProductId: null }),
    releaseNotes: (product: Product) => {
      shell.update({ menuProductId: null });
      shell.openLink(product.releaseNotesUrl);
    },
    uninstall: (product: Product) => shell.update({ menuProductId: null, uninstallTarget: product }),
  };

  const details = state.detailsProduct && !permissionDialogShown(state)
    ? (products.find((p) => p.id === state.detailsProduct!.id) ?? state.detailsProduct)
    : null;

  const uninstallTarget = state.uninstallTarget;

  const onChromeDown = (event: MouseEvent) => {
    if (event.button === 0) shell.startDragging();
  };

  return (
    <main ref={root} class="app-shell" onClick={() => shell.state.menuProductId !== null && shell.update({ menuProductId: null })}>
      {isRestarting && <RestartLayer t={t} />}
      <div class="shell-content" aria-hidden={isRestarting ? 'true' : undefined} inert={isRestarting}>
        <div class="window-chrome" data-tesk-drag-region onMouseDown={onChromeDown} />
        <div class="tesk-body" aria-hidden={inert ? 'true' : undefined} inert={inert}>
          <header class="app-header" data-tesk-drag-region>
            <img class="brand-mark" src="/assets/kelvo-symbol.svg" alt="Kelvo Audio" width={29} height={28} draggable={false} data-tesk-drag-region />
            <nav class="primary-nav" aria-label={t('mainNavigation')}>
              <button type="button" aria-current={state.view === 'products' ? 'page' : undefined} onClick={() => shell.update({ view: 'products' })}>
                {t('yourProducts')}
              </button>
              <button type="button" aria-current={state.view === 'explore' ? 'page' : undefined} onClick={() => shell.update({ view: 'explore' })}>
                {t('explore')}
              </button>
            </nav>
            <div class="utilities">
              <button
                ref={languageButton}
                type="button"
                class="language-button"
                aria-label={t('language')}
                title={t('language')}
                aria-expanded={state.languageMenuOpen}
                onClick={() => shell.update({ languageMenuOpen: !shell.state.languageMenuOpen })}
              >
                <Globe size={15} aria-hidden="true" />
                <span>{state.settingsRecord.language.toUpperCase()}</span>
              </button>
              {state.languageMenuOpen && !isRestarting && (
                <Popover anchor={languageButton} label={t('language')} className="language-menu" onClose={() => shell.update({ languageMenuOpen: false })}>
                  {languageChoices.map((choice) => {
                    const current = choice.code === state.settingsRecord.language;
                    return (
                      <button
                        type="button"
                        key={choice.code}
                        lang={choice.code}
                        aria-pressed={current}
                        onClick={() => {
                          languageButton.current?.focus({ preventScroll: true });
                          shell.chooseLanguage(choice.code);
                        }}
                      >
                        <span>{choice.label}</span>
                        {current && <Check size={14} aria-hidden="true" />}
                      </button>
                    );
                  })}
                </Popover>
              )}
              <button type="button" class="icon-utility" aria-label={t('settings')} title={t('settings')} onClick={() => shell.update({ settingsOpen: true })}>
                <Settings size={17} aria-hidden="true" />
              </button>
            </div>
          </header>
          <UpdateNotice t={t} stage={state.updateStage} shown={state.settingsLoaded} />
          {state.view === 'products' ? (
            <ProductsView
              t={t}
              products={products}
              operations={state.operations}
              tab={state.tab}
              loaded={state.productsLoaded}
              menuProductId={isRestarting ? null : state.menuProductId}
              actions={rowActions}
              changeTab={(tab) => shell.update({ tab })}
              updateAll={() => shell.updateAll()}
              explore={() => shell.update({ view: 'explore' })}
            />
          ) : (
            <ExploreView
              t={t}
              products={products}
              tab={state.tab}
              loaded={state.productsLoaded}
              openDetails={(product) => shell.update({ detailsProduct: product })}
              changeTab={(tab) => shell.update({ tab })}
            />
          )}
        </div>
        {details && (
          <ProductDetails
            t={t}
            product={details}
            record={state.operations.get(details.id)}
            close={() => shell.update({ detailsProduct: null })}
            act={(id) => shell.requestInstall([id])}
            releaseNotes={(product) => shell.openLink(product.releaseNotesUrl)}
          />
        )}
        {state.settingsOpen && (
          <SettingsPanel
            t={t}
            mac={mac}
            record={state.settingsRecord}
            close={() => shell.update({ settingsOpen: false })}
            save={(record) => shell.saveSettings(record)}
            chooseDirectory={() => shell.chooseDirectory()}
            checkForUpdates={() => shell.checkForUpdates()}
            support={() => shell.openLink(SUPPORT_URL)}
            uninstallTesk={() => shell.update({ settingsOpen: false, uninstallTeskOpen: true })}
          />
        )}
        {uninstallTarget && (
          <UninstallProductDialog
            t={t}
            product={uninstallTarget}
            close={() => shell.update({ uninstallTarget: null })}
            remove={(removeEverything) => shell.uninstallProduct(uninstallTarget, removeEverything)}
          />
        )}
        {state.uninstallTeskOpen && <UninstallTeskDialog t={t} close={() => shell.update({ uninstallTeskOpen: false })} remove={() => shell.uninstallTesk()} />}
        {state.installRequest && permissionDialogShown(state) && (
          <InstallPermissionDialog t={t} request={state.installRequest} cancel={() => shell.cancelRequest()} enable={() => shell.enableService()} />
        )}
        {state.toast && <Toast t={t} toast={state.toast} dismiss={() => shell.dismissToast()} />}
      </div>
    </main>
  );
}
