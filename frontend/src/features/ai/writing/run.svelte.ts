// Running one writing action on a selection: the model check, the streamed answer in the "AI
// Review" dialog with Retry, then the change review; the accepted result goes back to the
// editor the selection came from. One action at a time.
import { errorText } from '../../../base/bridge';
import { chartBlockText } from '../../charts/definition';
import { alert, confirm, notify } from '../../../base/dialogs/service';
import { assistant } from '../assistant.svelte';
import { makeGenerator, type Generate } from '../stream';
import { hasChatModel } from '../target';
import type { Hunk } from '../changes/match';
import { chartSource, chartTemplate, defaultOption, placeWritingResult, writingAction, writingActionPrompt, writingActions } from './actions';

/** Answer budget of a writing action; a chart pick is one word. */
export const WRITING_MAX_TOKENS = 1024;
export const CHART_PICK_MAX_TOKENS = 16;

export const RUN_TEXT = {
  nothingSelected: 'Select some text first.',
  nothingSelectedTitle: 'Nothing selected',
  noModel: 'AI actions need an AI model. Open the Note Assistant to set one up?',
  noModelTitle: 'No model set up',
} as const;

export interface WritingRequest {
  actionId: string;
  option?: string;
  from: number;
  to: number;
  text: string;
}

/** Where a selection lives: its editor hands it out and takes the result back. */
export interface WritingTarget {
  selection(): { from: number; to: number; text: string } | null;
  replace(from: number, to: number, insert: string): void;
}

export type ReviewState =
  | { stage: 'running'; text: string }
  | { stage: 'error'; error: string }
  | { stage: 'review'; hunks: Hunk[] };

export class WritingRun {
  /** The open dialog of the current run; null when none shows. */
  state = $state<ReviewState | null>(null);
  private running = false;
  private current: { request: WritingRequest; target: WritingTarget; kind: 'rewrite' | 'generate' } | null = null;
  private targetOf: (() => WritingTarget | null) | null = null;

  constructor(
    private readonly generate: () => Generate = () => makeGenerator(),
    private readonly modelReady: () => Promise<boolean> = hasChatModel,
  ) {}

  /** The active note pane lends its editors; the palette's actions use them. */
  setTarget(get: (() => WritingTarget | null) | null): void {
    this.targetOf = get;
  }

  /** A palette command: the selection of the editor that shows, the action's first option. */
  async runFromPalette(actionId: string): Promise<void> {
    const target = this.targetOf?.() ?? null;
    const selection = target?.selection() ?? null;
    if (!target || !selection || selection.text.trim() === '') {
      await alert(RUN_TEXT.nothingSelected, { title: RUN_TEXT.nothingSelectedTitle });
      return;
    }
    const action = writingAction(actionId);
    await this.run({ actionId, option: action ? defaultOption(action) : undefined, ...selection }, target);
  }

  async run(request: WritingRequest, target: WritingTarget): Promise<void> {
    const action = writingAction(request.actionId);
    if (!action || this.running) return;
    this.running = true;
    this.current = { request, target, kind: action.kind };
    try {
      if (action.id === 'chart') await this.chart(request);
      else if (!(await this.modelReady())) {
        this.finish();
        const open = await confirm(RUN_TEXT.noModel, { title: RUN_TEXT.noModelTitle, confirmLabel: 'Open Assistant', cancelLabel: 'Not now' });
        if (open) assistant.open = true;
      } else await this.stream();
    } catch (e) {
      console.error('Writing action failed:', e);
      this.finish();
    }
  }

  private async chart(request: WritingRequest): Promise<void> {
    const source = chartSource(request.text);
    if (!source.ok) {
      this.finish();
      notify(source.message, { kind: 'warning' });
      return;
    }
    let answer: string | null = null;
    if (await this.modelReady()) {
      const prompt = writingActionPrompt('chart', request.text);
      answer = await this.generate()({ ...prompt, maxTokens: CHART_PICK_MAX_TOKENS }).catch(() => null);
    }
    this.propose(chartBlockText(source.data, chartTemplate(answer, source.data)));
  }

  private async stream(): Promise<void> {
    const run = this.current;
    if (!run) return;
    const prompt = writingActionPrompt(run.request.actionId, run.request.text, run.request.option);
    this.state = { stage: 'running', text: '' };
    try {
      const text = await this.generate()({
        ...prompt,
        maxTokens: WRITING_MAX_TOKENS,
        onToken: (whole) => {
          if (this.state?.stage === 'running') this.state = { stage: 'running', text: whole };
        },
      });
      if (this.current !== run) return;
      if (text.trim() === '') this.state = { stage: 'error', error: 'The model returned no answer. Please try again.' };
      else this.propose(text);
    } catch (e) {
      if (this.current === run) this.state = { stage: 'error', error: errorText(e) };
    }
  }

  private propose(text: string): void {
    const run = this.current;
    if (!run) return;
    const { from, to, text: selected } = run.request;
    this.state = {
      stage: 'review',
      hunks: [
        {
          id: 'sel-0',
          search: selected,
          replace: text,
          start: from,
          end: to,
          originalText: selected,
          matched: true,
          accepted: true,
          ambiguous: false,
          overlaps: false,
          confidence: 'exact',
        },
      ],
    };
  }

  /** Retry after an error: the same request again. */
  retry(): void {
    if (this.state?.stage !== 'error' || !this.current) return;
    void this.stream();
  }

  apply(): void {
    const run = this.current;
    const hunk = this.state?.stage === 'review' ? this.state.hunks[0] : undefined;
    this.finish();
    if (!run || !hunk) return;
    const place = placeWritingResult(run.kind, run.request.from, run.request.to, hunk.replace, run.request.text);
    run.target.replace(place.from, place.to, place.insert);
  }

  /** Close, Escape or the backdrop: nothing changes. */
  close(): void {
    this.finish();
  }

  private finish(): void {
    this.state = null;
    this.current = null;
    this.running = false;
  }
}

export const writingRun = new WritingRun();

/** The palette's "ai:<action>" commands. */
export function writingHandlers(run: WritingRun = writingRun): Record<string, () => unknown> {
  return Object.fromEntries(writingActions.map((a) => [`ai:${a.id}`, () => run.runFromPalette(a.id)]));
}
