// Outside addresses the window opens in the user's browser.
import { openURL } from "./runtime/runtime";
import { showError } from "./stores/toasts";

const webApp = "https://app.kivo.example/";
export const links = {
  webAppHome: `${webApp}home`,
  myAccount: `${webApp}my-account`,
  website: "https://academy.tilv.example/",
  chatInvite: "https://chat.tilv.example/invite/kivo",
};

const assetsHost = "https://assets.kivo.example/";
export const bopSheets = [1, 2, 3].map((n) => `${assetsHost}bop-images/bop-${n}.jpg`);

export async function openOutside(url: string): Promise<void> {
  try {
    await openURL(url);
  } catch {
    showError("Couldn't open your browser.");
  }
}
