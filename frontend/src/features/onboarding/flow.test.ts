import { describe, expect, it } from 'vitest';
import { goTo, nextStep, skipTo, startFlow, stepMark, withError, type SetupFlow } from './flow';

const marks = (flow: SetupFlow) => Array.from({ length: flow.count }, (_, i) => stepMark(flow, i));

describe('moving through the setup guide', () => {
  it('ticks the steps finished, not the ones skipped, and a skipped step finished later is ticked', () => {
    let flow = goTo(startFlow(5), 1, false);
    flow = skipTo(flow, 2, false);
    flow = skipTo(flow, 3, false);
    expect(marks(flow)).toEqual(['done', 'skipped', 'skipped', 'current', 'ahead']);
    flow = goTo(flow, 2, false); // back to the library step, then on with Next
    flow = goTo(flow, 3, false);
    expect(marks(flow)).toEqual(['done', 'skipped', 'done', 'current', 'ahead']);
  });

  it('refuses to go back while a download runs, but still lets a step be left forwards', () => {
    const at2 = goTo(goTo(startFlow(5), 1, false), 2, false);
    expect(goTo(at2, 1, true)).toBe(at2);
    expect(goTo(at2, 3, true).step).toBe(3);
  });

  it('clears the error of the step that is left, and keeps the others', () => {
    let flow = withError(goTo(startFlow(5), 1, false), 1, 'Download failed');
    flow = withError(flow, 3, 'old');
    flow = skipTo(flow, 2, false);
    expect(flow.errors).toEqual(['', '', '', 'old', '']);
  });

  it('Next on the last step finishes the guide', () => {
    let flow: SetupFlow = startFlow(3);
    const steps: (number | string)[] = [];
    for (let i = 0; i < 3; i++) {
      const n = nextStep(flow, false);
      steps.push(n === 'finished' ? n : n.step);
      if (n !== 'finished') flow = n;
    }
    expect(steps).toEqual([1, 2, 'finished']);
  });
});
