// Small building blocks shared by the screens.
import type { ComponentChildren } from 'preact';
import { useId, useState } from 'preact/hooks';
import { t } from '../i18n/i18n';
import type { Tone } from '../lib/status';

export function Pill({ tone, children, title }: { tone: Tone; children: ComponentChildren; title?: string }) {
  return (
    <span class={`pill pill-${tone}`} title={title}>
      {children}
    </span>
  );
}

/** A labelled control: `render` receives the id that ties the label and hint to the input. */
export function Field(props: {
  label: string;
  hint?: ComponentChildren;
  locked?: string | null;
  render: (id: string, describedBy: string | undefined) => ComponentChildren;
}) {
  const id = useId();
  const hintId = `${id}-hint`;
  const hasHint = props.hint !== undefined && props.hint !== '' || props.locked != null;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      {props.render(id, hasHint ? hintId : undefined)}
      {hasHint && (
        <p class="hint" id={hintId}>
          {props.locked != null ? t('common.locked', { env: props.locked }) : props.hint}
        </p>
      )}
    </div>
  );
}

export function Check(props: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <label class="check">
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}

/** A message on screen kept as how to word it, not as words, so that it follows a language
 *  switch. Gives the text in the current language ('' when none) and a setter; null clears. */
export function useSaid(): [string, (say: (() => string) | null) => void] {
  const [say, setSay] = useState<(() => string) | null>(null);
  return [say ? say() : '', (next) => setSay(() => next)];
}

export function ErrorBox({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p class="msg msg-error" role="alert">
      {text}
    </p>
  );
}

export function OkBox({ text, children }: { text: string; children?: ComponentChildren }) {
  if (!text) return null;
  return (
    <p class="msg msg-ok" role="status">
      {text} {children}
    </p>
  );
}

/** Copies text; falls back to a hidden text area where the clipboard API is missing
 *  (plain HTTP on a LAN address is not a secure context). */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Fall through to the older way.
  }
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  ta.remove();
  return ok;
}

export function CopyButton({ text, label }: { text: string; label?: string }) {
  const [done, setDone] = useState(false);
  const onClick = async () => {
    if (await copyText(text)) {
      setDone(true);
      setTimeout(() => setDone(false), 1500);
    }
  };
  return (
    <button type="button" class="btn btn-small" onClick={onClick} aria-label={label ? `${t('common.copy')}: ${label}` : undefined}>
      {done ? t('common.copied') : t('common.copy')}
    </button>
  );
}

/** A block of code as shown (masked) with a button that copies the real text. */
export function CodeBlock({ title, shown, copy }: { title: string; shown: string; copy: string }) {
  return (
    <div class="code">
      <div class="code-head">
        <span>{title}</span>
        <CopyButton text={copy} label={title} />
      </div>
      <pre tabIndex={0}>{shown}</pre>
    </div>
  );
}

export function Card(props: { title?: ComponentChildren; children: ComponentChildren; class?: string; headExtra?: ComponentChildren }) {
  return (
    <section class={`card ${props.class ?? ''}`}>
      {props.title !== undefined && (
        <div class="card-head">
          <h2>{props.title}</h2>
          {props.headExtra}
        </div>
      )}
      {props.children}
    </section>
  );
}
