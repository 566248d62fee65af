import { useState } from "react";
import { createRoot } from "react-dom/client";
import { main } from "./api";
import photo from "./assets/car-side.svg";
import { Notice } from "./components/ui";
import { listenConnection } from "./connection";
import "./fonts";
import { SignInLayout } from "./signin-layout";
import { listenSignedOut, listenVersion, user, version } from "./stores/app";
import { load } from "./stores/store";
import { showError } from "./stores/toasts";
import "./styles.css";

function MailIcon() {
  return (
    <svg className="mail-icon" viewBox="0 0 48 48" aria-hidden="true">
      <rect x="5" y="11" width="38" height="26" rx="4" fill="none" stroke="currentColor" strokeWidth="3" />
      <path d="M7 14l17 13 17-13" fill="none" stroke="currentColor" strokeWidth="3" />
    </svg>
  );
}

export function VerifyPage() {
  const [busy, setBusy] = useState(false);
  const [notVerified, setNotVerified] = useState(false);

  const check = async () => {
    setBusy(true);
    try {
      await main.refreshIdToken();
      const details = await main.getUserDetails();
      user.set(details);
      if (details.emailVerified) {
        window.location.assign("/home");
        return;
      }
      setNotVerified(true);
    } catch {
      showError("Couldn't check your email address. Please try again.");
    }
    setBusy(false);
  };
  const signOut = async () => {
    try {
      await main.logout();
      window.location.assign("/login");
    } catch {
      showError("Couldn't sign out.");
    }
  };

  return (
    <section className="signin-state">
      <MailIcon />
      <h1>Check your email</h1>
      <p>We've sent a link to your email address. Open it to verify your email, then press Continue.</p>
      {notVerified && (
        <Notice tone="warning">
          Your email isn't verified yet. Open the link in the email, then press Continue again.
        </Notice>
      )}
      <button type="button" className="button primary wide" onClick={check} disabled={busy} autoFocus>
        {busy ? "Checking…" : "Continue"}
      </button>
      <p className="note">Can't find it? Check your spam or junk folder.</p>
      <button type="button" className="text-button" onClick={signOut}>
        Sign out
      </button>
    </section>
  );
}

export function startVerify(rootElement: HTMLElement): void {
  listenConnection();
  listenVersion();
  listenSignedOut();
  void load("the version", version, main.getVersionInformation);
  void load("the user", user, main.getUserDetails);
  createRoot(rootElement).render(
    <SignInLayout photo={photo} photoAlt="A Tilv Academy race car in blue livery seen from the side under a dusk sky">
      <VerifyPage />
    </SignInLayout>,
  );
}

const root = document.getElementById("root");
if (root) startVerify(root);
