// The parts a large canvas's first drawing shows one frame after another. Every card and
// connection carries its part's class from the start; the pane carries a class for each part not
// shown yet, and one rule per part hides that part's items under it. Taking one class off the pane
// shows one part: the page restyles only the elements of that class, where a rule over all of
// them (a count that grows, say) would restyle every hidden item in every frame.

export const partIndex = (index: number, perPart: number) => Math.floor(index / perPart);

export const partClass = (part: number) => `canvas-part-${part}`;

/** The pane's classes while `shown` of `parts` parts are shown. */
export function hiddenClasses(shown: number, parts: number): string {
  const out: string[] = [];
  for (let k = shown; k < parts; k++) out.push(`canvas-hide-${k}`);
  return out.join(' ');
}

/** A style element hiding each part's items while the pane carries that part's class. */
export function hidingRules(parts: number): string {
  if (parts <= 0) return '';
  const rules: string[] = [];
  for (let k = 0; k < parts; k++) rules.push(`.canvas-hide-${k} .${partClass(k)}{visibility:hidden}`);
  return `<style>${rules.join('')}</style>`;
}
