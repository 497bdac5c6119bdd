// What a card on the canvas asks of the view around it.
export const CANVAS_CONTEXT = Symbol('canvas');

export interface CanvasCardContext {
  /** Whether a card shows its whole content: near the view at a readable zoom; else its title only. */
  detailed(card: { x: number; y: number; width: number; height: number }): boolean;
  /** Whether a card is in the view itself (not only near it). */
  inView(card: { x: number; y: number; width: number; height: number }): boolean;
  /** Runs `fn` in a later task, with others like it, in slices; `urgent` ones first. */
  renderSoon(fn: () => void, urgent: boolean): void;
  /** The flow's id, part of each connection handle's identity in the page. */
  flowId(): string;
  /** Whether a card needs the flow's real connection handles now, whatever the pointer does. */
  handlesFor(card: { x: number; y: number; width: number; height: number }): boolean;
  /** The class that keeps a card hidden until its part of a large canvas's first drawing is shown ('' once drawn). */
  partClass(id: string): string;
  editingId(): string | null;
  startEditing(id: string): void;
  stopEditing(): void;
  commitText(id: string, text: string): void;
  resized(id: string, p: { x: number; y: number; width: number; height: number }): void;
  readNote(file: string): Promise<string>;
  imageUrl(file: string): string;
  openFile(file: string): void;
  openUrl(url: string): void;
  /** "target" or "target#heading" of a wikilink in a card. */
  openWikiLink(target: string): void;
}
