import type { ComponentChildren } from "preact";
import { useCallback, useState } from "preact/hooks";

// Small shared pieces: labelled fields, error and status lines, and an action hook
// that tracks one operation's progress and error text.

let fieldSeq = 0;
export function useId(prefix: string): string {
  const [id] = useState(() => `${prefix}-${++fieldSeq}`);
  return id;
}

type InputProps = {
  label: string;
  value: string;
  onValue: (v: string) => void;
  type?: "text" | "search" | "number" | "password" | "url";
  placeholder?: string;
  hint?: string;
  inputMode?: "decimal" | "numeric" | "text";
  autoComplete?: string;
  min?: number;
  max?: number;
  step?: number | "any";
  required?: boolean;
};

export function Field({ label, value, onValue, hint, ...rest }: InputProps) {
  const id = useId("f");
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input
        id={id}
        value={value}
        onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
        aria-describedby={hint ? id + "-hint" : undefined}
        {...(rest as Record<string, unknown>)}
      />
      {hint && (
        <small id={id + "-hint"} class="muted">
          {hint}
        </small>
      )}
    </div>
  );
}

export function Check({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  const id = useId("c");
  return (
    <div class="check">
      <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <label for={id}>{label}</label>
    </div>
  );
}

export function Select({
  label,
  value,
  onValue,
  options,
}: {
  label: string;
  value: string;
  onValue: (v: string) => void;
  options: { value: string; label: string }[];
}) {
  const id = useId("s");
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} value={value} onChange={(e) => onValue(e.currentTarget.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function ErrorLine({ error }: { error?: string | null }) {
  if (!error) return null;
  return (
    <p class="error" role="alert">
      {error}
    </p>
  );
}

export function Status({ children }: { children: ComponentChildren }) {
  return (
    <p class="status" role="status">
      {children}
    </p>
  );
}

export function Card({ title, children, actions }: { title: string; children: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <section class="card" aria-label={title}>
      <header class="card-head">
        <h2>{title}</h2>
        {actions}
      </header>
      {children}
    </section>
  );
}

export function Progress({ label, value }: { label: string; value: number }) {
  const v = Math.max(0, Math.min(100, value));
  return (
    <div class="progress-wrap">
      <progress aria-label={label} max={100} value={v} />
      <span>{v.toFixed(0)}%</span>
    </div>
  );
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** One operation at a time: `run` records busy, the error text and an optional done text. */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const run = useCallback(async <T,>(fn: () => Promise<T>, doneText?: (v: T) => string | null): Promise<T | undefined> => {
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      const v = await fn();
      if (doneText) setDone(doneText(v));
      return v;
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return { run, busy, error, done, setError, setDone };
}

export function ActionResult({ error, done }: { error: string | null; done: string | null }) {
  return (
    <>
      <ErrorLine error={error} />
      {done && <Status>{done}</Status>}
    </>
  );
}

/** A table's header row; `actions` adds an unlabelled-looking column named "Actions" for screen readers. */
export function Head({ cols, actions }: { cols: string[]; actions?: boolean }) {
  return (
    <thead>
      <tr>
        {cols.map((c) => (
          <th scope="col" key={c}>
            {c}
          </th>
        ))}
        {actions && (
          <th scope="col">
            <span class="sr-only">Actions</span>
          </th>
        )}
      </tr>
    </thead>
  );
}
