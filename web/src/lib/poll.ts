import { useCallback, useEffect, useRef, useState } from "preact/hooks";

// Repeats `fn` every `ms` while the component is shown; slower (×6) while the window is
// hidden, and at once again when it comes back. A run never overlaps the previous one.
export function usePoll(fn: () => Promise<unknown> | void, ms: number, deps: unknown[] = []): void {
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      timer = undefined;
      if (stopped) return;
      try {
        await fnRef.current();
      } catch {
        // The screen shows its own error; the poll carries on.
      }
      if (stopped) return;
      timer = setTimeout(tick, document.hidden ? ms * 6 : ms);
    };
    const onVisible = () => {
      if (!document.hidden && timer !== undefined) {
        // Waiting for the next run (not inside one): run now.
        clearTimeout(timer);
        void tick();
      }
    };
    void tick();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ms, ...deps]);
}

/**
 * A value fetched every `ms` (see usePoll), with the last fetch's error text. `reload`
 * fetches at once and resolves when the value (or error) is in.
 */
export function usePolled<T>(fn: () => Promise<T>, ms: number, deps: unknown[] = []) {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  const reload = useCallback(async () => {
    try {
      setValue(await fnRef.current());
      setError(null);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  }, []);
  usePoll(reload, ms, deps);
  return { value, error, reload };
}
