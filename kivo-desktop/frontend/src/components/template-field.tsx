// A one-line field that shows a folder template's placeholders as chips.
// The DOM is kept by hand: React only mounts the element.
import { useEffect, useImperativeHandle, useRef, type Ref } from "react";
import { oneLine, segments } from "../template";

export interface TemplateFieldHandle {
  insert(token: string): void;
}

function render(el: HTMLElement, template: string): void {
  el.replaceChildren(
    ...segments(template).map((s) => {
      if ("text" in s) return document.createTextNode(s.text);
      const chip = document.createElement("span");
      chip.className = "tag-chip";
      chip.contentEditable = "false";
      chip.dataset.token = s.token;
      chip.textContent = s.label;
      return chip;
    }),
  );
}

function serialize(el: HTMLElement): string {
  let out = "";
  for (const n of el.childNodes) {
    if (n instanceof HTMLElement && n.dataset.token) out += n.dataset.token;
    else if (n instanceof HTMLElement && n.tagName === "BR") continue;
    else out += n.textContent ?? "";
  }
  return oneLine(out);
}

function caretToEnd(el: HTMLElement): void {
  const sel = window.getSelection();
  if (!sel) return;
  const r = document.createRange();
  r.selectNodeContents(el);
  r.collapse(false);
  sel.removeAllRanges();
  sel.addRange(r);
}

// The chip right before a collapsed caret, if any.
function chipBeforeCaret(el: HTMLElement): HTMLElement | null {
  const sel = window.getSelection();
  if (!sel || !sel.isCollapsed || sel.rangeCount === 0) return null;
  const { startContainer: node, startOffset: offset } = sel.getRangeAt(0);
  let before: Node | null = null;
  if (node === el) before = el.childNodes[offset - 1] ?? null;
  else if (node.nodeType === Node.TEXT_NODE && offset === 0 && node.parentNode === el) before = node.previousSibling;
  return before instanceof HTMLElement && before.dataset.token ? before : null;
}

export function TemplateField(props: {
  value: string;
  label: string;
  describedBy?: string;
  onChange: (template: string) => void;
  onFocus: () => void;
  handle: Ref<TemplateFieldHandle>;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const saved = useRef<Range | null>(null);

  useEffect(() => {
    const el = ref.current!;
    if (serialize(el) !== props.value) render(el, props.value);
  }, [props.value]);

  const changed = () => {
    const el = ref.current!;
    const text = serialize(el);
    const typedPlaceholder = [...el.childNodes].some(
      (n) => n.nodeType === Node.TEXT_NODE && segments(n.textContent ?? "").some((s) => "token" in s),
    );
    if (typedPlaceholder || el.querySelector("br, div")) {
      render(el, text);
      caretToEnd(el);
    }
    props.onChange(text);
  };

  const insertText = (text: string) => {
    const sel = window.getSelection();
    const el = ref.current!;
    if (!sel || sel.rangeCount === 0 || !el.contains(sel.anchorNode)) caretToEnd(el);
    const r = window.getSelection()!.getRangeAt(0);
    r.deleteContents();
    const node = document.createTextNode(text);
    r.insertNode(node);
    r.setStartAfter(node);
    r.collapse(true);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(r);
    changed();
  };

  useImperativeHandle(props.handle, () => ({
    insert(token: string) {
      const el = ref.current!;
      el.focus();
      if (saved.current && el.contains(saved.current.startContainer)) {
        const sel = window.getSelection()!;
        sel.removeAllRanges();
        sel.addRange(saved.current);
      }
      insertText(token);
    },
  }));

  return (
    <div
      ref={ref}
      className="template-field"
      contentEditable
      suppressContentEditableWarning
      role="textbox"
      aria-label={props.label}
      aria-describedby={props.describedBy}
      aria-multiline="false"
      spellCheck={false}
      onFocus={props.onFocus}
      onBlur={() => {
        const sel = window.getSelection();
        saved.current = sel && sel.rangeCount ? sel.getRangeAt(0).cloneRange() : null;
      }}
      onInput={changed}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          return;
        }
        if (e.key === "Backspace") {
          const chip = chipBeforeCaret(ref.current!);
          if (chip) {
            e.preventDefault();
            chip.remove();
            changed();
          }
        }
      }}
      onPaste={(e) => {
        e.preventDefault();
        insertText(oneLine(e.clipboardData.getData("text/plain")));
      }}
    />
  );
}
