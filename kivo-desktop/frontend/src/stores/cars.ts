// The car list of Setup Sync: the filter rules joined with the sim-data car
// names, sorted by name; loaded on first use, rebuilt on "setupSyncCars".
import { getCarNames, setupSync, type FilterRule } from "../api";
import { Events } from "../runtime/ids";
import { on } from "../runtime/runtime";
import { Store } from "./store";
import { showFailure } from "./toasts";

export interface Car extends FilterRule {
  name: string;
}

export type Kind = "downloadSetups" | "downloadLapfiles" | "downloadReplays";
export const kinds: { kind: Kind; key: string; label: string }[] = [
  { kind: "downloadSetups", key: "setups", label: "Setups" },
  { kind: "downloadLapfiles", key: "lapfiles", label: "Lapfiles" },
  { kind: "downloadReplays", key: "replays", label: "Replays" },
];

export interface CarList {
  status: "idle" | "loading" | "failed" | "loaded";
  cars: Car[];
}

export const carList = new Store<CarList>({ status: "idle", cars: [] });

export function following(car: FilterRule): boolean {
  return car.downloadSetups || car.downloadLapfiles || car.downloadReplays;
}

async function build(): Promise<Car[]> {
  const [rules, names] = await Promise.all([setupSync.getFilterList(), getCarNames()]);
  return Object.values(rules)
    .map((r) => ({ ...r, name: names[String(r.carId)] || `Car ${r.carId}` }))
    .sort((a, b) => a.name.localeCompare(b.name));
}

export async function loadCars(): Promise<void> {
  carList.set({ status: "loading", cars: [] });
  try {
    carList.set({ status: "loaded", cars: await build() });
  } catch (e) {
    console.error("Couldn't load the cars:", e instanceof Error ? e.message : e);
    carList.set({ status: "failed", cars: [] });
  }
}

// A loaded list keeps what its rows show and takes the new names and cars.
async function rebuildQuietly(): Promise<void> {
  try {
    const fresh = await build();
    const shown = new Map(carList.get().cars.map((c) => [c.carId, c]));
    carList.set({
      status: "loaded",
      cars: fresh.map((c) => {
        const old = shown.get(c.carId);
        return old
          ? {
              ...c,
              downloadSetups: old.downloadSetups,
              downloadLapfiles: old.downloadLapfiles,
              downloadReplays: old.downloadReplays,
            }
          : c;
      }),
    });
  } catch (e) {
    console.error("Couldn't reload the cars:", e instanceof Error ? e.message : e);
  }
}

let listening = false;

export function useCarsOnce(): void {
  if (!listening) {
    listening = true;
    on(Events.setupSyncCars, () => void (carList.get().status === "loaded" ? rebuildQuietly() : loadCars()));
  }
  if (carList.get().status === "idle") void loadCars();
}

function replaceCars(change: (car: Car) => Car): void {
  carList.update((l) => ({ ...l, cars: l.cars.map(change) }));
}

export async function setCarKind(carId: number, kind: Kind, value: boolean): Promise<void> {
  const car = carList.get().cars.find((c) => c.carId === carId);
  if (!car) return;
  const old = car[kind];
  replaceCars((c) => (c.carId === carId ? { ...c, [kind]: value } : c));
  const now = carList.get().cars.find((c) => c.carId === carId)!;
  try {
    await setupSync.setFilterListRule(ruleOf(now));
  } catch (e) {
    replaceCars((c) => (c.carId === carId ? { ...c, [kind]: old } : c));
    showFailure(`Couldn't change ${car.name}.`, e);
  }
}

function ruleOf(c: Car): FilterRule {
  return {
    carId: c.carId,
    downloadSetups: c.downloadSetups,
    downloadLapfiles: c.downloadLapfiles,
    downloadReplays: c.downloadReplays,
  };
}

// On for every car unless every car has it already; then off for every car.
export async function toggleKindForAll(kind: Kind): Promise<void> {
  const before = carList.get().cars;
  const value = !before.every((c) => c[kind]);
  replaceCars((c) => ({ ...c, [kind]: value }));
  try {
    await setupSync.setFilterListRules(carList.get().cars.map(ruleOf));
  } catch (e) {
    const old = new Map(before.map((c) => [c.carId, c[kind]]));
    replaceCars((c) => ({ ...c, [kind]: old.get(c.carId) ?? c[kind] }));
    showFailure(`Couldn't change ${kinds.find((k) => k.kind === kind)!.key} for every car.`, e);
  }
}
