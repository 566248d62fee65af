import { useState } from "react";
import { setupSync } from "../api";
import { Chip, Dialog } from "../components/ui";
import { bopSheets, links, openOutside } from "../config";
import { baseName, clockTime, downloadType } from "../format";
import { navigate, syncTab } from "../router";
import { settings, syncLog, syncing } from "../stores/app";
import { carList, following, useCarsOnce } from "../stores/cars";
import { useStore } from "../stores/store";
import { showError } from "../stores/toasts";
import { ReferenceLapCard } from "./referencelap";

const latestCount = 100;

export function toggleSync(downloading: boolean): void {
  (downloading ? setupSync.stop() : setupSync.start()).catch((e: unknown) =>
    showError(
      downloading
        ? "Couldn't stop Setup Sync."
        : `Couldn't start Setup Sync: ${e instanceof Error ? e.message : String(e)}.`,
    ),
  );
}

function SetupSyncCard() {
  useCarsOnce();
  const downloading = useStore(syncing);
  const auto = useStore(settings).autoSync;
  const log = useStore(syncLog);
  const cars = useStore(carList);
  const downloads = log.filter((e) => e.kind === "download");
  const latest = downloads.slice(-latestCount).reverse();
  return (
    <section className="card sync-card" aria-labelledby="home-sync">
      <header className="card-head">
        <h2 id="home-sync">Setup Sync</h2>
        <Chip tone={downloading ? "lit" : "plain"}>{downloading ? "Syncing" : "Stopped"}</Chip>
        <button type="button" className="button" onClick={() => toggleSync(downloading)}>
          {downloading ? "Stop" : "Start"}
        </button>
      </header>
      <p>
        {auto
          ? "Auto sync is on. New setups, lapfiles and replays for the cars you follow download while Marvane is open."
          : "Auto sync is off. Start a sync here, or turn auto sync on in Setup Sync."}
      </p>
      <div className="tiles">
        <div className="tile">
          <span className="tile-value">{downloads.length}</span>
          <span className="tile-label">Downloaded since opening</span>
        </div>
        <div className="tile">
          <span className="tile-value">{cars.status === "loaded" ? cars.cars.filter(following).length : "–"}</span>
          <span className="tile-label">Cars followed</span>
        </div>
      </div>
      <h3>Latest downloads</h3>
      {latest.length === 0 ? (
        <p className="empty">Nothing downloaded since Marvane opened. New files show here as they download.</p>
      ) : (
        <ul className="downloads">
          {latest.map((e, i) => {
            const file = baseName(e.attrs.filePath ?? "") || e.msg;
            return (
              <li key={`${e.time}-${i}`}>
                <span className="type">{downloadType(e.attrs.filePath ?? "")}</span>
                <span className="download-car">{e.attrs.car || file}</span>
                <span className="download-track">{e.attrs.track || file}</span>
                <span className="mono">{clockTime(e.time)}</span>
              </li>
            );
          })}
        </ul>
      )}
      <button
        type="button"
        className="link"
        onClick={() => {
          syncTab.set("activity");
          navigate("setup-sync");
        }}
      >
        All activity
      </button>
    </section>
  );
}

function BopCard() {
  const [open, setOpen] = useState(false);
  const [sheet, setSheet] = useState(0);
  const [thumbFailed, setThumbFailed] = useState(false);
  const count = bopSheets.length;
  return (
    <section className="card bop-card" aria-labelledby="home-bop">
      <span className="eyebrow">This week</span>
      <h2 id="home-bop">Balance of performance</h2>
      <p>Optimal lap times and the coaches' notes for each car.</p>
      {!thumbFailed && <img className="bop-thumb" src={bopSheets[0]} alt="" onError={() => setThumbFailed(true)} />}
      <button type="button" className="link" onClick={() => setOpen(true)}>
        See the sheets
      </button>
      {open && (
        <Dialog
          title="This week's balance of performance"
          subtitle={`Sheet ${sheet + 1} of ${count}`}
          onClose={() => setOpen(false)}
        >
          <img className="bop-sheet" src={bopSheets[sheet]} alt={`Balance of performance, sheet ${sheet + 1}`} />
          <div className="dialog-actions">
            <button type="button" className="button" onClick={() => setSheet((sheet + count - 1) % count)}>
              Previous
            </button>
            <button type="button" className="button" onClick={() => setSheet((sheet + 1) % count)}>
              Next
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}

function Banner() {
  return (
    <section className="banner" aria-labelledby="home-banner">
      <div className="banner-text">
        <h2 id="home-banner">Tracelens</h2>
        <p>Compare your laps with the coaches' laps, corner by corner, in the web app.</p>
        <button type="button" className="button primary" onClick={() => openOutside(links.webAppHome)}>
          Open the analyser
        </button>
      </div>
    </section>
  );
}

export function HomeView() {
  return (
    <div className="view-body">
      <header className="view-head">
        <h1>Home</h1>
        <button type="button" className="button" onClick={() => openOutside(links.webAppHome)}>
          Open the web app
        </button>
      </header>
      <div className="home-grid">
        <SetupSyncCard />
        <ReferenceLapCard />
        <BopCard />
        <Banner />
      </div>
    </div>
  );
}
