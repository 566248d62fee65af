import { useEffect, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { main } from "./api";
import photo from "./assets/car-front.svg";
import { Notice, Spinner } from "./components/ui";
import { links, openOutside } from "./config";
import { listenConnection } from "./connection";
import "./fonts";
import { Events } from "./runtime/ids";
import { copyText, on } from "./runtime/runtime";
import { obj, str } from "./runtime/shape";
import { SignInLayout } from "./signin-layout";
import { listenVersion, version } from "./stores/app";
import { load } from "./stores/store";
import "./styles.css";

const copiedFor = 3000;

interface BrowserFailure {
  url: string;
  error: string;
}

function readBrowserFailure(v: unknown): BrowserFailure {
  const o = obj(v, "browser failure");
  return { url: str(o.url, "url"), error: str(o.error, "error") };
}

export function LoginPage() {
  const attempt = useRef(0);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState("");
  const [signedOut, setSignedOut] = useState(false);
  const [copied, setCopied] = useState(false);
  const [noBrowser, setNoBrowser] = useState<BrowserFailure | null>(null);

  useEffect(() => {
    main.signInEnded().then(setSignedOut, (e: unknown) => console.error("Couldn't read the sign-in state:", e));
  }, []);
  useEffect(
    () =>
      on(Events.signInBrowserFailed, (payload) => {
        try {
          setNoBrowser(readBrowserFailure(payload));
        } catch (e) {
          console.error(`Ignored a "${Events.signInBrowserFailed}" event:`, e instanceof Error ? e.message : e);
        }
      }),
    [],
  );
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), copiedFor);
    return () => clearTimeout(t);
  }, [copied]);

  const signIn = async () => {
    const mine = ++attempt.current;
    setWaiting(true);
    setError("");
    setSignedOut(false);
    setNoBrowser(null);
    try {
      const r = await main.signIn();
      if (mine !== attempt.current) return;
      if (r.signedIn) {
        window.location.assign("/home");
        return;
      }
      setWaiting(false);
      setError(r.cancelled ? "" : r.error);
    } catch {
      if (mine !== attempt.current) return;
      setWaiting(false);
      setError("Sign-in didn't finish. Please try again.");
    }
  };
  const cancel = () => {
    attempt.current++;
    setWaiting(false);
    setError("");
    setNoBrowser(null);
    main.cancelSignIn().catch((e: unknown) => console.error("Couldn't cancel signing in:", e));
  };
  const openAgain = () => main.openSignInPage().catch(() => setError("Couldn't open the sign-in page."));
  const copy = () =>
    main
      .signInLink()
      .then(copyText)
      .then(
        () => setCopied(true),
        () => setError("Couldn't copy the sign-in link."),
      );

  if (waiting)
    return (
      <section className="signin-state" aria-busy="true">
        <Spinner />
        <h1>Finish signing in in your browser</h1>
        <p>Then come back here. Marvane carries on by itself once you're signed in.</p>
        {noBrowser && (
          <>
            <Notice tone="warning">
              Marvane couldn't open your browser ({noBrowser.error}). Open this address in a browser to sign in:
            </Notice>
            <input
              className="signin-link"
              readOnly
              value={noBrowser.url}
              aria-label="Sign-in address"
              onFocus={(e) => e.currentTarget.select()}
            />
          </>
        )}
        {error && <Notice tone="error">{error}</Notice>}
        <div className="stack">
          <button type="button" className="button primary" onClick={openAgain}>
            Open the sign-in page again
          </button>
          <button type="button" className="button" onClick={copy}>
            {copied ? "Link copied" : "Copy the sign-in link"}
          </button>
        </div>
        <p className="note">Wrong browser? Copy the sign-in link and paste it into the one you want to use.</p>
        <button type="button" className="text-button" onClick={cancel}>
          Cancel
        </button>
      </section>
    );
  return (
    <section className="signin-state">
      <h1>Sign in</h1>
      <p>Sign in with your Tilv Academy account. The sign-in page opens in your browser.</p>
      {error ? (
        <Notice tone="error">{error}</Notice>
      ) : (
        signedOut && <Notice tone="warning">You've been signed out. Please sign in again.</Notice>
      )}
      <button type="button" className="button primary wide" onClick={signIn} autoFocus>
        Sign in with your browser
      </button>
      <p className="note">
        New to Tilv Academy?{" "}
        <button type="button" className="link" onClick={() => openOutside(links.website)}>
          Join on the website
        </button>
      </p>
    </section>
  );
}

export function startLogin(rootElement: HTMLElement): void {
  listenConnection();
  listenVersion();
  void load("the version", version, main.getVersionInformation);
  createRoot(rootElement).render(
    <SignInLayout photo={photo} photoAlt="A Tilv Academy race car in orange livery on a track at dusk">
      <LoginPage />
    </SignInLayout>,
  );
}

const root = document.getElementById("root");
if (root) startLogin(root);
