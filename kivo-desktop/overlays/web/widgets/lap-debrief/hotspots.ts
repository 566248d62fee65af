// Where the overlay takes clicks: one empty, transparent element per row,
// marked interactive so the host lets presses through there.
import { element, place, type Box } from "../shared/tilv";

export class Hotspots {
  private readonly spots: HTMLElement[] = [];

  constructor(
    private readonly root: HTMLElement,
    private readonly onPress: (index: number) => void,
  ) {}

  place(boxes: Box[]): void {
    while (this.spots.length < boxes.length) {
      const i = this.spots.length;
      const el = element("div", "");
      el.dataset.interactive = "";
      el.setAttribute("role", "button");
      el.style.cssText = "position:absolute;cursor:pointer;background:transparent";
      el.addEventListener("click", () => this.onPress(i));
      this.root.appendChild(el);
      this.spots.push(el);
    }
    this.spots.forEach((el, i) => {
      const b = boxes[i];
      el.style.display = b ? "" : "none";
      if (b) place(el, b);
    });
  }
}
