import { useEffect, useRef, useState } from "preact/hooks";
import * as api from "../api";
import type { PrivacySettings, PrivatePeersSettings, Profile } from "../api";
import { formatBytes } from "../lib/format";
import { usePoll } from "../lib/poll";
import { DEFAULT_SOUNDS, NOTE_SOUNDS, RINGTONES, playSound } from "../lib/sounds";
import { ActionResult, Card, Check, ErrorLine, Field, Progress, Select, errorText, useAction, Head } from "../ui";

const PROFILE_FIELDS: [string, string][] = [
  ["name", "Display name"],
  ["email", "Email"],
  ["phone", "Phone"],
  ["address", "Street address"],
  ["zip", "Postal code"],
  ["city", "City"],
  ["country", "Country"],
];

const SOUND_EVENTS: [string, string][] = [
  ["dm", "New message sound"],
  ["tokenTransfer", "Token transfer sound"],
  ["privatePeerJoining", "Private peer joining sound"],
  ["incomingCall", "Incoming call sound"],
];

const RESTART_AFTER_MODE_MS = 5000;

export function Settings() {
  return (
    <div class="screen">
      <h1>Settings</h1>
      <ProfileCard />
      <div class="grid2">
        <SoundsCard />
        <PrivacyCard />
      </div>
      <PrivatePeersCard />
      <div class="grid2">
        <UpdateCard />
        <BackupCard />
      </div>
      <StorageCard />
    </div>
  );
}

function ProfileCard() {
  const [profile, setProfile] = useState<Profile>({});
  const [loaded, setLoaded] = useState(false);
  const [photoBust, setPhotoBust] = useState(0);
  const act = useAction();
  const photo = useAction();
  useEffect(() => {
    void act.run(async () => {
      setProfile(await api.profile());
      setLoaded(true);
    });
  }, []);
  const set = (k: string) => (v: string) => setProfile((p) => ({ ...p, [k]: v }));
  return (
    <Card title="Profile">
      <div class="profile">
        <div class="photo">
          {profile.photo ? (
            <img src={profile.photo + (photoBust ? `&b=${photoBust}` : "")} alt="Your profile photo" width={96} height={96} />
          ) : (
            <div class="photo-empty" aria-hidden="true">
              ?
            </div>
          )}
          <label class="button ghost small file-button">
            Upload photo
            <input
              type="file"
              accept="image/*"
              class="sr-only"
              onChange={(e) => {
                const f = e.currentTarget.files?.[0];
                e.currentTarget.value = "";
                if (!f) return;
                void photo.run(
                  async () => {
                    const r = await api.uploadPhoto(f);
                    const next = { ...profile, photo: r.photoPath };
                    await api.saveProfile(next);
                    setProfile(next);
                    setPhotoBust(Date.now());
                  },
                  () => "Photo saved",
                );
              }}
            />
          </label>
          <ActionResult error={photo.error} done={photo.done} />
        </div>
        <form
          class="profile-fields"
          onSubmit={(e) => {
            e.preventDefault();
            void act.run(() => api.saveProfile(profile), () => "Profile saved");
          }}
        >
          {PROFILE_FIELDS.map(([k, label]) => (
            <Field key={k} label={label} value={profile[k] ?? ""} onValue={set(k)} />
          ))}
          <div class="form-actions">
            <button type="submit" disabled={!loaded || act.busy}>
              Save profile
            </button>
          </div>
        </form>
      </div>
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}

function SoundsCard() {
  const [sounds, setSounds] = useState<Record<string, string>>(DEFAULT_SOUNDS);
  const act = useAction();
  useEffect(() => {
    void act.run(async () => setSounds({ ...DEFAULT_SOUNDS, ...(await api.notificationSettings()) }));
  }, []);
  return (
    <Card title="Notification sounds">
      {SOUND_EVENTS.map(([k, label]) => {
        const list = k === "incomingCall" ? ["none", ...RINGTONES] : NOTE_SOUNDS;
        return (
          <div class="row sound" key={k}>
            <Select
              label={label}
              value={sounds[k] ?? DEFAULT_SOUNDS[k]}
              onValue={(v) => setSounds((s) => ({ ...s, [k]: v }))}
              options={list.map((v) => ({ value: v, label: v === "none" ? "No sound" : v.replace(".mp3", "").replace("ringtone", "Ringtone ") }))}
            />
            <button type="button" class="small ghost" aria-label={`Play ${label.toLowerCase()}`} onClick={() => playSound(sounds[k])}>
              Play
            </button>
          </div>
        );
      })}
      <button type="button" disabled={act.busy} onClick={() => act.run(() => api.saveNotificationSettings(sounds), () => "Sounds saved")}>
        Save sounds
      </button>
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}

const lines = (t: string) =>
  t
    .split(/[\s,]+/)
    .map((s) => s.trim())
    .filter(Boolean);

function PrivacyCard() {
  const [s, setS] = useState<PrivacySettings | null>(null);
  const [msgPeers, setMsgPeers] = useState("");
  const [callPeers, setCallPeers] = useState("");
  const act = useAction();
  useEffect(() => {
    void act.run(async () => {
      const v = await api.privacy();
      setS(v);
      setMsgPeers((v.allowedMessagePeers ?? []).join("\n"));
      setCallPeers((v.allowedCallPeers ?? []).join("\n"));
    });
  }, []);
  return (
    <Card title="Privacy">
      {s && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void act.run(
              () => api.savePrivacy({ ...s, allowedMessagePeers: lines(msgPeers), allowedCallPeers: lines(callPeers) }),
              () => "Privacy saved",
            );
          }}
        >
          <Check label="Block incoming messages" checked={s.blockIncomingMessages} onChange={(v) => setS({ ...s, blockIncomingMessages: v })} />
          <div class="field">
            <label for="privacy-msg-peers">Peers who may still write (one peer ID a line)</label>
            <textarea id="privacy-msg-peers" rows={2} value={msgPeers} onInput={(e) => setMsgPeers(e.currentTarget.value)} />
          </div>
          <Check label="Block incoming calls" checked={s.blockIncomingCalls} onChange={(v) => setS({ ...s, blockIncomingCalls: v })} />
          <div class="field">
            <label for="privacy-call-peers">Peers who may still call (one peer ID a line)</label>
            <textarea id="privacy-call-peers" rows={2} value={callPeers} onInput={(e) => setCallPeers(e.currentTarget.value)} />
          </div>
          <button type="submit" disabled={act.busy}>
            Save privacy
          </button>
        </form>
      )}
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}

type PeerRow = { address: string; domain: string };

function PrivatePeersCard() {
  const [s, setS] = useState<PrivatePeersSettings | null>(null);
  const [rows, setRows] = useState<PeerRow[]>([]);
  const [addr, setAddr] = useState("");
  const [dom, setDom] = useState("");
  const [restartIn, setRestartIn] = useState<number | null>(null);
  const act = useAction();
  const load = async () => {
    const v = await api.privatePeers();
    setS(v);
    setRows(
      (v.peers ?? []).map((p) => (typeof p === "string" ? { address: p, domain: "" } : { address: p.address, domain: p.domain ?? "" })),
    );
  };
  useEffect(() => {
    void act.run(load);
  }, []);
  useEffect(() => {
    if (restartIn === null) return;
    if (restartIn <= 0) {
      void api.restart().catch(() => undefined);
      return;
    }
    const t = setTimeout(() => setRestartIn(restartIn - 1), 1000);
    return () => clearTimeout(t);
  }, [restartIn]);

  const save = (next: PrivatePeersSettings, peers: PeerRow[]) =>
    act.run(
      async () => {
        const modeChanged = !!s && s.enabled !== next.enabled;
        await api.savePrivatePeers({ ...next, peers: peers.map((p) => ({ address: p.address, domain: p.domain })) });
        await load();
        if (modeChanged) setRestartIn(RESTART_AFTER_MODE_MS / 1000);
      },
      () => "Private peers saved",
    );

  return (
    <Card title="Private peers">
      <p class="muted">In private-peers mode this node talks only to the peers listed here.</p>
      {s && (
        <>
          <Check label="Private-peers mode" checked={s.enabled} onChange={(v) => void save({ ...s, enabled: v }, rows)} />
          <Check label="Virtual LAN" checked={s.tunEnabled} onChange={(v) => void save({ ...s, tunEnabled: v }, rows)} />
          {rows.length === 0 && <p class="muted">No private peers yet.</p>}
          {rows.length > 0 && (
          <table class="table" aria-label="Private peer list">
            <Head cols={["Address", "Name"]} actions />
            <tbody>
              {rows.map((r, i) => (
                <tr key={r.address + i}>
                  <td>
                    <code class="wrap">{r.address}</code>
                  </td>
                  <td>{r.domain}</td>
                  <td class="right">
                    <button
                      type="button"
                      class="small ghost danger"
                      aria-label={`Remove private peer ${r.domain || r.address}`}
                      onClick={() => {
                        const next = rows.filter((_, j) => j !== i);
                        void save(s, next);
                      }}
                    >
                      Remove
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          )}
          <form
            class="inline-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (!addr.trim()) return;
              const next = [...rows, { address: addr.trim(), domain: dom.trim() }];
              setAddr("");
              setDom("");
              void save(s, next);
            }}
          >
            <Field label="Peer address" value={addr} onValue={setAddr} hint="/ip4/…/tcp/…/p2p/<peer ID>" />
            <Field label="Peer name" value={dom} onValue={setDom} />
            <button type="submit" disabled={act.busy || !addr.trim()}>
              Add private peer
            </button>
          </form>
        </>
      )}
      {restartIn !== null && <p role="status">The app restarts in {Math.max(0, restartIn)} s to apply the mode.</p>}
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}

function UpdateCard() {
  const [info, setInfo] = useState<Awaited<ReturnType<typeof api.checkUpdates>> | null>(null);
  const [percent, setPercent] = useState<number | null>(null);
  const [downloaded, setDownloaded] = useState(false);
  const check = useAction();
  const dl = useAction();
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  useEffect(() => () => void (timer.current && clearInterval(timer.current)), []);
  return (
    <Card title="Updates">
      <button type="button" disabled={check.busy} onClick={() => check.run(async () => setInfo(await api.checkUpdates()))}>
        Check for updates
      </button>
      {info && (
        <p role="status">
          {info.updateAvailable
            ? `Version ${info.latestVersion} is available (you have ${info.currentVersion}).`
            : info.error
              ? `No update information: ${info.error}`
              : `You have the latest version${info.currentVersion ? ` (${info.currentVersion})` : ""}.`}
        </p>
      )}
      {info?.updateAvailable && !downloaded && (
        <button
          type="button"
          disabled={dl.busy}
          onClick={() => {
            setPercent(0);
            timer.current = setInterval(() => {
              void api
                .updateProgress()
                .then((p) => setPercent(p.percent))
                .catch(() => undefined);
            }, 500);
            void dl
              .run(async () => {
                await api.downloadUpdate();
                setDownloaded(true);
                setPercent(100);
              })
              .finally(() => {
                if (timer.current) clearInterval(timer.current);
              });
          }}
        >
          Download update
        </button>
      )}
      {percent !== null && <Progress label="Update download" value={percent} />}
      {downloaded && (
        <button type="button" onClick={() => dl.run(() => api.restart(), () => "Restarting…")}>
          Restart to update
        </button>
      )}
      <ActionResult error={check.error ?? dl.error} done={dl.done} />
    </Card>
  );
}

function BackupCard() {
  const [stats, setStats] = useState<Awaited<ReturnType<typeof api.backupStats>> | null>(null);
  const [made, setMade] = useState<string | null>(null);
  const act = useAction();
  const load = async () => setStats(await api.backupStats());
  useEffect(() => {
    void act.run(load);
  }, []);
  return (
    <Card title="Backups">
      {stats && (
        <dl class="facts">
          <dt>Conversations</dt>
          <dd>{stats.dmCount}</dd>
          <dt>Rooms</dt>
          <dd>{stats.roomCount}</dd>
          <dt>Files</dt>
          <dd>{stats.filesSizeMB.toFixed(1)} MB</dd>
          <dt>Data folder</dt>
          <dd>
            {stats.dataDirSizeMB.toFixed(1)} MB · <code class="wrap">{stats.dataDir}</code>
          </dd>
        </dl>
      )}
      <div class="row">
        <button
          type="button"
          disabled={act.busy}
          onClick={() =>
            act.run(
              async () => {
                const r = await api.backupCreate();
                setMade(r.zipPath);
                await load();
              },
              () => "Backup created",
            )
          }
        >
          Create backup
        </button>
        {act.busy && <span class="muted">Creating the backup…</span>}
        {made && (
          <a class="button ghost" href={api.backupDownloadUrl()} download>
            Download backup
          </a>
        )}
        <a class="button ghost" href={api.keyArchiveUrl()} download>
          Download key archive
        </a>
        <button type="button" class="ghost" onClick={() => act.run(() => api.backupOpenFolder("data"))}>
          Open data folder
        </button>
      </div>
      {made && (
        <p class="muted">
          Saved as <code class="wrap">{made}</code>
        </p>
      )}
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}

function StorageCard() {
  const [files, setFiles] = useState<Awaited<ReturnType<typeof api.fileStats>> | null>(null);
  const [banned, setBanned] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const act = useAction();
  usePoll(async () => {
    try {
      const [f, b] = await Promise.all([api.fileStats(), api.banStatus()]);
      setFiles(f);
      setBanned(b.isBanned);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, 60000);
  return (
    <Card title="Files and standing">
      <ErrorLine error={error} />
      {files && (
        <p>
          Sent: {files.sentCount} files ({formatBytes(files.sentBytes)}) · Received: {files.receivedCount} files (
          {formatBytes(files.receivedBytes)})
        </p>
      )}
      <p>
        Network standing:{" "}
        {banned === null ? "…" : banned ? <strong class="error-inline">this node is banned</strong> : "in good standing"}
      </p>
      <div class="row">
        <button
          type="button"
          class="ghost danger"
          disabled={act.busy}
          onClick={() => {
            if (!confirm("Delete the kept copies of every file you sent?")) return;
            void act.run(async () => {
              await api.deleteSentFiles();
              setFiles(await api.fileStats());
            }, () => "Sent copies deleted");
          }}
        >
          Delete sent copies
        </button>
        <button
          type="button"
          class="ghost"
          disabled={act.busy}
          onClick={() =>
            act.run(async () => {
              const r = await api.banCheck();
              setBanned(r.isBanned);
            }, () => "Standing checked")
          }
        >
          Check standing
        </button>
      </div>
      <ActionResult error={act.error} done={act.done} />
    </Card>
  );
}
