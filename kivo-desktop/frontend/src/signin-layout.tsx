// The layout of the login and verification pages: a photograph beside a
// dark panel with the logo, the product name, the page and the version.
import type { ReactNode } from "react";
import { Logo, Toasts } from "./components/ui";
import { ProgramGone } from "./connection";
import { version } from "./stores/app";
import { useStore } from "./stores/store";

export function SignInLayout(props: { photo: string; photoAlt: string; children: ReactNode }) {
  const info = useStore(version);
  return (
    <div className="signin">
      <img className="signin-photo" src={props.photo} alt={props.photoAlt} />
      <main className="signin-panel">
        <div className="brand">
          <Logo />
          <span className="product">Marvane</span>
        </div>
        <div className="signin-content">{props.children}</div>
        <footer className="version">v{info.version}</footer>
      </main>
      <Toasts />
      <ProgramGone />
    </div>
  );
}
