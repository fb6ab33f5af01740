// Your Products and Explore: the category tabs, the rows and the details panel of one product.
import { ArrowDownToLine, ArrowUpRight, ChevronRight, Ellipsis, FileText, List, Trash2, X } from 'lucide-preact';
import { useRef } from 'preact/hooks';
import type { Translate } from '../i18n';
import {
  DETAIL_JOIN,
  FORMAT_JOIN,
  categoryLabel,
  matchesTab,
  stateTexts,
  statusDetail,
  summaryLine,
  tabs,
} from '../rules';
import type { OperationEvent, OperationRecords, Product, Tab } from '../types';
import { OverlayLayer, Popover } from './overlay';

type Accent = Record<string, string>;

function accentStyle(product: Product): Accent {
  return { '--product-accent': product.accent };
}

export function CategoryTabs({ t, tab, onChange }: { t: Translate; tab: Tab; onChange: (tab: Tab) => void }) {
  return (
    <div class="category-tabs" role="group" aria-label={t('categories')}>
      {tabs.map((entry) => (
        <button type="button" key={entry.value} aria-pressed={entry.value === tab} onClick={() => onChange(entry.value)}>
          {t(entry.label)}
        </button>
      ))}
    </div>
  );
}

function Loading({ t }: { t: Translate }) {
  return (
    <div class="catalog-loading" role="status">
      <span class="loading-dot" />
      {t('loadingProducts')}
    </div>
  );
}

export interface RowActions {
  openDetails: (product: Product) => void;
  act: (productId: string) => void;
  toggleMenu: (productId: string) => void;
  dismissMenu: () => void;
  releaseNotes: (product: Product) => void;
  uninstall: (product: Product) => void;
}

export interface ProductRowProps {
  t: Translate;
  product: Product;
  record: OperationEvent | undefined;
  menuOpen: boolean;
  actions: RowActions;
}

export function ProductRow({ t, product, record, menuOpen, actions }: ProductRowProps) {
  const menuButton = useRef<HTMLButtonElement>(null);
  const texts = stateTexts(t, product.state);
  const label = record?.phase === 'uninstalling' ? t('uninstalling') : texts.label;
  const waiting = product.state === 'updating' || product.state === 'queued';
  const menuLabel = t('productOptions', { product: product.name });
  const entry = (act: () => void) => () => {
    menuButton.current?.focus({ preventScroll: true });
    act();
  };
  return (
    <article class="product-row" data-state={product.state} style={accentStyle(product)}>
      <button type="button" class="row-hit-area" aria-label={t('openDetails', { product: product.name })} onClick={() => actions.openDetails(product)} />
      <img class="row-artwork" src={product.artwork} alt="" />
      <div class="row-copy">
        <h2 class={`product-title ${product.nameStyle}`}>{product.name}</h2>
        <div class="product-meta">
          <span>{categoryLabel(t, product.category)}</span>
          {product.formats.length > 0 && (
            <>
              <span class="meta-separator" />
              <span>{product.formats.join(FORMAT_JOIN)}</span>
            </>
          )}
          <span class="meta-separator" />
          <span>v{product.version}</span>
          {product.releaseChannel === 'beta' && <span class="beta-tag">{t('beta')}</span>}
        </div>
      </div>
      <div class="product-state">
        <strong>{label}</strong>
        <span>{statusDetail(t, product, record)}</span>
      </div>
      {product.state !== 'installed' && (
        <button type="button" class={`row-action ${product.state}`} disabled={waiting} onClick={() => actions.act(product.id)}>
          {texts.action}
        </button>
      )}
      <div class="row-menu-wrap">
        <button
          ref={menuButton}
          type="button"
          class="row-menu"
          aria-label={menuLabel}
          title={menuLabel}
          aria-expanded={menuOpen}
          onClick={(event) => {
            event.stopPropagation();
            actions.toggleMenu(product.id);
          }}
        >
          <Ellipsis size={19} aria-hidden="true" />
        </button>
        {menuOpen && (
          <Popover anchor={menuButton} label={menuLabel} onClose={actions.dismissMenu} className="product-menu">
            <button type="button" onClick={entry(() => actions.openDetails(product))}>
              <List size={16} aria-hidden="true" />
              {t('productDetails')}
            </button>
            <button type="button" onClick={entry(() => actions.releaseNotes(product))}>
              <FileText size={16} aria-hidden="true" />
              {t('releaseNotes')}
            </button>
            {product.state !== 'available' && (
              <button type="button" class="danger" onClick={entry(() => actions.uninstall(product))}>
                <Trash2 size={16} aria-hidden="true" />
                {t('uninstall')}
              </button>
            )}
          </Popover>
        )}
      </div>
      {record && record.progress > 0 && (
        <div class="row-progress" aria-hidden="true" style={{ transform: `scaleX(${Math.min(1, Math.max(0, record.progress))})` }} />
      )}
    </article>
  );
}

export function ExploreRow({ t, product, openDetails }: { t: Translate; product: Product; openDetails: (product: Product) => void }) {
  return (
    <article class="explore-row">
      <img class="explore-artwork" src={product.artwork} alt="" />
      <div class="explore-copy">
        <small>{product.functionalType}</small>
        <h2 class={`product-title ${product.nameStyle}`}>{product.name}</h2>
        <p>{product.description}</p>
      </div>
      <div class="explore-action">
        <strong>{t('inYourTesk')}</strong>
        <button type="button" class="secondary" aria-label={t('openDetails', { product: product.name })} onClick={() => openDetails(product)}>
          {t('productDetails')}
          <ChevronRight size={16} aria-hidden="true" />
        </button>
      </div>
    </article>
  );
}

export interface ProductsViewProps {
  t: Translate;
  products: readonly Product[];
  operations: OperationRecords;
  tab: Tab;
  loaded: boolean;
  menuProductId: string | null;
  actions: RowActions;
  changeTab: (tab: Tab) => void;
  updateAll: () => void;
  explore: () => void;
}

export function ProductsView({ t, products, operations, tab, loaded, menuProductId, actions, changeTab, updateAll, explore }: ProductsViewProps) {
  const listed = products.filter((p) => matchesTab(p, tab));
  const updates = products.filter((p) => p.state === 'update').length;
  const repairs = products.filter((p) => p.state === 'partial').length;
  return (
    <section class="workspace">
      <div class="page-head">
        <div>
          <h1>{t('yourProducts')}</h1>
          <p>{summaryLine(t, products.length, updates, repairs)}</p>
        </div>
        {updates > 0 && (
          <button type="button" class="update-all secondary" onClick={updateAll}>
            <ArrowDownToLine size={15} aria-hidden="true" />
            {t('updateAll')}
          </button>
        )}
      </div>
      <CategoryTabs t={t} tab={tab} onChange={changeTab} />
      <div class="product-list">
        {listed.map((product) => (
          <ProductRow
            key={product.id}
            t={t}
            product={product}
            record={operations.get(product.id)}
            menuOpen={menuProductId === product.id}
            actions={actions}
          />
        ))}
        {!loaded && <Loading t={t} />}
        {loaded && listed.length === 0 && (
          <div class="empty-state">
            <span>{t('noProductsInCategory')}</span>
            <button type="button" onClick={explore}>
              {t('exploreKelvo')}
            </button>
          </div>
        )}
      </div>
    </section>
  );
}

export interface ExploreViewProps {
  t: Translate;
  products: readonly Product[];
  tab: Tab;
  loaded: boolean;
  openDetails: (product: Product) => void;
  changeTab: (tab: Tab) => void;
}

export function ExploreView({ t, products, tab, loaded, openDetails, changeTab }: ExploreViewProps) {
  const listed = products.filter((p) => p.releaseChannel === 'stable' && matchesTab(p, tab));
  return (
    <section class="workspace explore-workspace">
      <div class="page-head">
        <div>
          <h1>{t('explore')}</h1>
          <p>{listed.length === 1 ? t('oneAvailableProduct') : t('availableProducts', { count: listed.length })}</p>
        </div>
      </div>
      <CategoryTabs t={t} tab={tab} onChange={changeTab} />
      <div class="product-list">
        {listed.map((product) => (
          <ExploreRow key={product.id} t={t} product={product} openDetails={openDetails} />
        ))}
        {!loaded && <Loading t={t} />}
        {loaded && listed.length === 0 && <div class="empty-state">{t('availableProducts', { count: 0 })}</div>}
      </div>
    </section>
  );
}

export interface ProductDetailsProps {
  t: Translate;
  product: Product;
  record: OperationEvent | undefined;
  close: () => void;
  act: (productId: string) => void;
  releaseNotes: (product: Product) => void;
}

export function ProductDetails({ t, product, record, close, act, releaseNotes }: ProductDetailsProps) {
  const texts = stateTexts(t, product.state);
  const detail = statusDetail(t, product, record);
  const waiting = product.state === 'updating' || product.state === 'queued';
  return (
    <OverlayLayer kind="panel" label={t('openDetails', { product: product.name })} onClose={close}>
      <div class="product-sheet inspector-layout" style={accentStyle(product)}>
        <div class="inspector-heading">
          <h2>{t('productDetails')}</h2>
          <button type="button" class="sheet-close" data-initial-focus aria-label={t('closeDetails')} onClick={close}>
            <X size={19} aria-hidden="true" />
          </button>
        </div>
        <div class="inspector-content product-inspector">
          <div class="sheet-identity">
            <img class="sheet-artwork" src={product.artwork} alt="" />
            <div>
              <small>{product.functionalType}</small>
              <h3 class={`product-title ${product.nameStyle}`}>{product.name}</h3>
              <small>
                {t('version', { version: product.version })}
                {DETAIL_JOIN}
                {product.formats.join(FORMAT_JOIN)}
              </small>
            </div>
          </div>
          {product.description !== '' && <p class="sheet-description">{product.description}</p>}
          <div class="sheet-state">
            <strong>{texts.label}</strong>
            <span>{detail}</span>
          </div>
          <div class="sheet-links">
            <button type="button" class="secondary" onClick={() => releaseNotes(product)}>
              <FileText size={16} aria-hidden="true" />
              {t('releaseNotes')}
              <ArrowUpRight size={14} aria-hidden="true" />
            </button>
          </div>
        </div>
        <div class="inspector-footer">
          {product.state !== 'installed' && (
            <button type="button" class="primary" disabled={waiting} onClick={() => act(product.id)}>
              {record ? detail : texts.action}
            </button>
          )}
        </div>
      </div>
    </OverlayLayer>
  );
}
