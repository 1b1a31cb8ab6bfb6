import { useState } from "preact/hooks";
import * as api from "../api";
import { bareName, fullName } from "../lib/format";
import { usePolled } from "../lib/poll";
import { ActionResult, Card, ErrorLine, Field, useAction } from "../ui";

// Peers' .tovr sites, shown inside the app. The frame is sandboxed (and the portal serves
// these pages under a sandboxing policy of its own), so a site's scripts cannot reach the
// app or its API.
export function Websites() {
  const [address, setAddress] = useState("");
  const [shown, setShown] = useState<string | null>(null);
  const act = useAction();

  const { value, error, reload: load } = usePolled(api.bookmarks, 60000);
  const marks = value ?? [];

  const host = bareName((shown ?? "").replace(/^https?:\/\//, "").split("/")[0]);
  const open = (a: string) => {
    const t = a.trim();
    if (!t) return;
    setAddress(t);
    setShown(t);
  };

  return (
    <div class="screen">
      <h1>Websites</h1>
      <Card title="Open a site">
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            open(address);
          }}
        >
          <Field label="Site address" value={address} onValue={setAddress} hint="A name such as alice.tovr, optionally with a path" />
          <button type="submit" disabled={!address.trim()}>
            Go
          </button>
          {shown && !marks.includes(host) && (
            <button
              type="button"
              class="ghost"
              onClick={() =>
                act.run(async () => {
                  await api.addBookmark(host);
                  await load();
                }, () => `Bookmarked ${fullName(host)}`)
              }
            >
              Bookmark
            </button>
          )}
        </form>
        <ActionResult error={act.error} done={act.done} />
      </Card>
      {shown && (
        <section class="card" aria-label="Site">
          <div class="card-head">
            <h2>{shown}</h2>
            <a class="button ghost small" href={api.siteUrl(shown, "browse")} target="_blank" rel="noopener noreferrer">
              Open in a new window
            </a>
          </div>
          <iframe
            class="site-frame"
            title={`Site ${shown}`}
            src={api.siteUrl(shown, "browse")}
            sandbox="allow-scripts allow-forms allow-popups"
            referrerpolicy="no-referrer"
          />
        </section>
      )}
      <Card title="Bookmarks">
        <ErrorLine error={error} />
        {marks.length === 0 && <p class="muted">No bookmarks yet.</p>}
        <ul class="plain list">
          {marks.map((m) => (
            <li key={m} class="note">
              <button type="button" class="link" aria-label={`Open ${fullName(m)}`} onClick={() => open(fullName(m))}>
                {fullName(m)}
              </button>
              <button
                type="button"
                class="small ghost danger"
                aria-label={`Remove bookmark ${fullName(m)}`}
                onClick={() =>
                  act.run(async () => {
                    await api.deleteBookmark(m);
                    await load();
                  })
                }
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
