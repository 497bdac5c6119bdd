import { describe, expect, it } from 'vitest';
import { fitPageScale, fitWidthScale, mostVisiblePage, outputScale, typedPage } from './viewerState';

describe('the viewer’s view rules', () => {
  it.each([
    [832, 400, 2],
    [0, 384, 2], // no width yet: 800 px
    [100, 612, 0.5],
    [5000, 612, 4],
  ])('fitting a %i px view to a %i pt page gives %f', (view, page, scale) => expect(fitWidthScale(view, page)).toBe(scale));

  it('fits the page by the smaller of the two ratios', () => {
    expect(fitPageScale(1232, 832, 600, 800)).toBe(1);
  });

  it.each([
    ['7', 10, 7],
    [' 0 ', 10, 1],
    ['99', 10, 10],
    ['two', 10, null],
  ])('the page field %j of %i pages goes to %j', (text, count, page) => expect(typedPage(text, count)).toBe(page));

  it('keeps a canvas within the pixel budget and never below a tenth of a pixel', () => {
    expect(outputScale(2, 500, 500)).toBe(2);
    expect(outputScale(2, 4000, 4000)).toBeCloseTo(Math.sqrt(8_000_000 / 16_000_000));
    expect(outputScale(1, 1e6, 1e6)).toBe(0.1);
  });

  it('the current page is the one with the largest visible share', () => {
    expect(mostVisiblePage(new Map([[3, 0.4], [4, 0.6]]), 1)).toBe(4);
    expect(mostVisiblePage(new Map([[5, 0.5], [4, 0.5]]), 1)).toBe(4);
    expect(mostVisiblePage(new Map(), 2)).toBe(2);
  });
});
