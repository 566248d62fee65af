// Small controls shared by every page.
import { useEffect, useId, useRef, useSyncExternalStore, type ReactNode } from "react";
import { initials } from "../format";
import { dismiss, toasts } from "../stores/toasts";
import { useStore } from "../stores/store";

export function Switch(props: {
  label: string;
  hint?: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  const id = useId();
  return (
    <div className="switch-row">
      <div className="switch-text">
        <label htmlFor={id}>{props.label}</label>
        {props.hint && <span className="hint">{props.hint}</span>}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={props.checked}
        disabled={props.disabled}
        className="switch"
        onClick={() => props.onChange(!props.checked)}
      >
        <span className="knob" />
      </button>
    </div>
  );
}

export type ChipTone = "lit" | "warn" | "error" | "plain";

export function Chip(props: { tone: ChipTone; children: ReactNode }) {
  return <span className={`chip chip-${props.tone}`}>{props.children}</span>;
}

export function Notice(props: { tone: "error" | "warning" | "info"; children: ReactNode }) {
  return (
    <div className={`notice notice-${props.tone}`} role={props.tone === "error" ? "alert" : "status"}>
      {props.children}
    </div>
  );
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

export function Toasts() {
  const list = useStore(toasts);
  return (
    <div className="toasts" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className={`toast toast-${t.tone}`} role={t.tone === "error" ? "alert" : "status"}>
          <span>{t.text}</span>
          {t.tone === "error" && (
            <button type="button" className="text-button" onClick={() => dismiss(t.id)}>
              Dismiss
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

// Photos that failed to load, for every avatar of the page: a photo that
// fails in one shows the initials in all, even where the browser never
// reported the failure.
const brokenPhotos = new Set<string>();
const brokenWatchers = new Set<() => void>();
const watchBroken = (watcher: () => void) => {
  brokenWatchers.add(watcher);
  return () => {
    brokenWatchers.delete(watcher);
  };
};
function photoFailed(photo: string) {
  if (brokenPhotos.has(photo)) return;
  brokenPhotos.add(photo);
  for (const watcher of brokenWatchers) watcher();
}

export function Avatar(props: { name: string; photo: string; size?: "small" | "large" }) {
  const broken = useSyncExternalStore(watchBroken, () => brokenPhotos.has(props.photo));
  const cls = `avatar avatar-${props.size ?? "small"}`;
  if (props.photo && !broken)
    return <img className={cls} src={props.photo} alt="" onError={() => photoFailed(props.photo)} />;
  return (
    <span className={cls} aria-hidden="true">
      {initials(props.name)}
    </span>
  );
}

export function Logo() {
  return (
    <svg className="logo" viewBox="0 0 48 48" role="img" aria-label="Tilv Academy">
      <title>Tilv Academy</title>
      <rect x="2" y="2" width="44" height="44" rx="12" fill="var(--accent)" />
      <path d="M13 15h22v5h-8.5v15h-5V20H13z" fill="#0b0d12" />
      <path d="M30 28l6 7h-6l-4-5z" fill="#0b0d12" />
    </svg>
  );
}

// A modal dialog; Escape and the close button end it, focus moves inside.
export function Dialog(props: { title: string; subtitle?: ReactNode; onClose: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const close = useRef(props.onClose);
  close.current = props.onClose;
  // Once per opening: redraws (the state is polled) must not move the focus.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    ref.current?.focus();
    const key = (e: KeyboardEvent) => e.key === "Escape" && close.current();
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("keydown", key);
      before?.focus?.();
    };
  }, []);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} ref={ref}>
        <header className="dialog-head">
          <div>
            <h2 id={titleId}>{props.title}</h2>
            {props.subtitle && <p className="subtitle">{props.subtitle}</p>}
          </div>
          <button type="button" className="icon-button" aria-label="Close" onClick={props.onClose}>
            ×
          </button>
        </header>
        <div className="dialog-body">{props.children}</div>
      </div>
    </div>
  );
}

export function Tabs<T extends string>(props: {
  tabs: { id: T; label: string }[];
  current: T;
  onChange: (t: T) => void;
}) {
  return (
    <div className="tabs" role="tablist">
      {props.tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={t.id === props.current}
          className={t.id === props.current ? "tab current" : "tab"}
          onClick={() => props.onChange(t.id)}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}
