// The shells of every panel, dialog and menu: modality, focus and placement live here.
import type { ComponentChildren, RefObject } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

export const focusableSelector = "button:not(:disabled), input:not(:disabled), [href], [tabindex='0']";

function candidates(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusableSelector)].filter((el) => el.getClientRects().length > 0);
}

export type OverlayKind = 'modal' | 'panel' | 'settings';

const kindClass: Record<OverlayKind, string> = {
  modal: 'modal',
  panel: 'panel',
  settings: 'panel settings-panel',
};

export interface OverlayLayerProps {
  label: string;
  onClose: () => void;
  kind?: OverlayKind;
  alert?: boolean;
  children: ComponentChildren;
}

export function OverlayLayer({ label, onClose, kind = 'modal', alert = false, children }: OverlayLayerProps) {
  const frame = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const remembered = document.activeElement;
    const el = frame.current!;
    if (!el.contains(document.activeElement)) {
      const initial = el.querySelector<HTMLElement>('[data-initial-focus]') ?? el;
      initial.focus({ preventScroll: true });
    }
    return () => {
      if (!(remembered instanceof HTMLElement)) return;
      requestAnimationFrame(() => {
        const active = document.activeElement;
        if ((active === null || active === document.body) && remembered.isConnected) remembered.focus({ preventScroll: true });
      });
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onClose();
      return;
    }
    if (event.key !== 'Tab') return;
    const el = frame.current!;
    const list = candidates(el);
    if (list.length === 0) {
      event.preventDefault();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === el)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div class={`overlay-layer ${kindClass[kind]}`}>
      <div class="overlay-scrim" aria-hidden="true" onClick={onClose} />
      <div
        ref={frame}
        class="overlay-frame"
        role={alert ? 'alertdialog' : 'dialog'}
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}

export const POPOVER_MARGIN = 8;
export const POPOVER_GAP = 5;

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Right edges aligned, below the anchor when it fits, else above; always inside the viewport. */
export function placePopover(anchor: Box, width: number, height: number, viewWidth: number, viewHeight: number) {
  const left = Math.max(POPOVER_MARGIN, Math.min(anchor.right - width, viewWidth - width - POPOVER_MARGIN));
  let top =
    anchor.bottom + POPOVER_GAP + height <= viewHeight - POPOVER_MARGIN ? anchor.bottom + POPOVER_GAP : anchor.top - height - POPOVER_GAP;
  top = Math.max(POPOVER_MARGIN, Math.min(top, viewHeight - height - POPOVER_MARGIN));
  return { left, top };
}

export interface PopoverProps {
  anchor: RefObject<HTMLElement>;
  label: string;
  onClose: () => void;
  className: string;
  children: ComponentChildren;
}

export function Popover({ anchor, label, onClose, className, children }: PopoverProps) {
  const root = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const el = root.current!;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (el.contains(target) || (anchor.current?.contains(target) ?? false));

    const place = () => {
      const anchorEl = anchor.current;
      if (!anchorEl) return;
      const a = anchorEl.getBoundingClientRect();
      const list = anchorEl.closest('.product-list');
      if (list) {
        const l = list.getBoundingClientRect();
        if (a.bottom <= l.top || a.top >= l.bottom) {
          close.current();
          return;
        }
      }
      const { left, top } = placePopover(a, el.offsetWidth, el.offsetHeight, window.innerWidth, window.innerHeight);
      el.style.left = `${left}px`;
      el.style.top = `${top}px`;
    };
    const onPointerDown = (event: Event) => {
      if (!inside(event.target)) close.current();
    };
    const onFocusIn = (event: FocusEvent) => {
      if (!inside(event.target)) close.current();
    };

    place();
    candidates(el)[0]?.focus({ preventScroll: true });
    window.addEventListener('resize', place);
    document.addEventListener('scroll', place, true);
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      window.removeEventListener('resize', place);
      document.removeEventListener('scroll', place, true);
      document.removeEventListener('pointerdown', onPointerDown, true);
      document.removeEventListener('focusin', onFocusIn);
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    anchor.current?.focus({ preventScroll: true });
    close.current();
  };

  return createPortal(
    <div
      ref={root}
      class={`tesk-popover ${className}`}
      role="group"
      aria-label={label}
      onKeyDown={onKeyDown}
      onClick={(event) => event.stopPropagation()}
    >
      {children}
    </div>,
    document.body,
  );
}

/** Tells late answers whether the component is still shown. */
export function useUnmountGuard() {
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  return alive;
}
