import { afterEach, describe, expect, it } from 'vitest';
import { hiddenClasses, hidingRules, partClass, partIndex } from './parts';

describe('the parts of a first drawing', () => {
  afterEach(() => document.body.replaceChildren());

  // A pane of `items` cards, `perPart` to a part, with the rules in the page; which cards show.
  function shownWith(items: number, perPart: number, shown: number): number[] {
    const parts = Math.ceil(items / perPart);
    document.head.innerHTML = hidingRules(parts);
    const pane = document.createElement('div');
    pane.className = hiddenClasses(shown, parts);
    for (let i = 0; i < items; i++) {
      // A card's class sits on an element inside the flow's own item, as CardNode puts it.
      const item = document.createElement('div');
      const body = item.appendChild(document.createElement('div'));
      body.className = `card-node ${partClass(partIndex(i, perPart))}`;
      body.appendChild(document.createElement('span'));
      pane.appendChild(item);
    }
    document.body.appendChild(pane);
    return [...pane.querySelectorAll('span')].flatMap((s, i) => (getComputedStyle(s).visibility === 'hidden' ? [] : [i]));
  }

  it.each([
    ['nothing before the first part', 7, 3, 0, []],
    ['the first part only', 7, 3, 1, [0, 1, 2]],
    ['all but the short last part', 7, 3, 2, [0, 1, 2, 3, 4, 5]],
    ['everything once every part is shown', 7, 3, 3, [0, 1, 2, 3, 4, 5, 6]],
    ['a canvas that fits one part', 2, 3, 1, [0, 1]],
  ])('shows %s', (_, items, perPart, shown, want) => {
    expect(shownWith(items, perPart, shown)).toEqual(want);
  });

  it('writes no rules and no classes for an empty canvas', () => {
    expect(hidingRules(0)).toBe('');
    expect(hiddenClasses(0, 0)).toBe('');
  });
});
