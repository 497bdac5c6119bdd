// Moving through the setup guide: which step shows, each step's error, and the steps left with
// "Skip for Now" (the step list does not tick those). Going back is refused while a download runs.

export interface SetupFlow {
  readonly step: number;
  readonly count: number;
  /** One error text per step ('' for none). */
  readonly errors: readonly string[];
  readonly skipped: ReadonlySet<number>;
}

export function startFlow(count: number): SetupFlow {
  return { step: 0, count, errors: Array.from({ length: count }, () => ''), skipped: new Set() };
}

export function withError(flow: SetupFlow, step: number, text: string): SetupFlow {
  return { ...flow, errors: flow.errors.map((e, j) => (j === step ? text : e)) };
}

/**
 * Goes to another step; the step left loses its error, and a skipped step that is now finished
 * going forward counts as done again. Nothing moves back while a download runs.
 */
export function goTo(flow: SetupFlow, to: number, downloading: boolean): SetupFlow {
  if (downloading && to < flow.step) return flow;
  const cleared = withError(flow, flow.step, '');
  const skipped = to > flow.step && flow.skipped.has(flow.step) ? new Set([...flow.skipped].filter((s) => s !== flow.step)) : flow.skipped;
  return { ...cleared, skipped, step: to };
}

/** Leaves the current step unfinished for another one. */
export function skipTo(flow: SetupFlow, to: number, downloading: boolean): SetupFlow {
  const moved = goTo(flow, to, downloading);
  return { ...moved, skipped: new Set([...moved.skipped, flow.step]) };
}

/** The next step, or 'finished' on the last one. */
export function nextStep(flow: SetupFlow, downloading: boolean): SetupFlow | 'finished' {
  return flow.step === flow.count - 1 ? 'finished' : goTo(flow, flow.step + 1, downloading);
}

/** How the step list shows step i. */
export function stepMark(flow: SetupFlow, i: number): 'done' | 'skipped' | 'current' | 'ahead' {
  if (i === flow.step) return 'current';
  if (i > flow.step) return 'ahead';
  return flow.skipped.has(i) ? 'skipped' : 'done';
}
