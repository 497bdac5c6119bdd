// The Studio's grid: one tile per thing it makes, by category, and when a tile can be used.
import { generatorFor, type GeneratorGroup } from './generators';

export type TileRun = { kind: 'flashcard' | 'mcq' } | { doc: string } | { action: 'tutor' | 'audioOverview' };

export interface StudioTile {
  label: string;
  group: GeneratorGroup;
  run: TileRun;
  description: string;
  live: boolean;
  thinking: boolean;
  /** The colour variable of its hue. */
  hue: string;
}

type Row = [label: string, run: TileRun, description: string];

const ROWS: Record<GeneratorGroup, Row[]> = {
  study: [
    ['Flashcards', { kind: 'flashcard' }, 'Flip-card recall, scheduled with spaced repetition so you revisit what you miss.'],
    ['Quiz', { kind: 'mcq' }, 'Multiple-choice questions with instant, source-grounded feedback.'],
    ['Study Guide', { doc: 'studyGuide' }, 'A structured summary with key points, a quiz, an answer key, and a glossary.'],
    ['Cheat Sheet', { doc: 'cheatSheet' }, 'A compact reference of definitions, formulas, and must-remembers.'],
    ['Revision Plan', { doc: 'revisionPlan' }, 'A spaced schedule for revisiting the material until it sticks.'],
    ['Practice Exam', { doc: 'practiceExam' }, 'A marked exam with sections, model answers, and a mark scheme.'],
    ['Tutor', { action: 'tutor' }, 'A back-and-forth tutor that quizzes you and explains as you go.'],
  ],
  understand: [
    ['Key Takeaways', { doc: 'keyTakeaways' }, 'The 30-second read: the handful of points that matter most.'],
    ['Mind Map', { doc: 'mindmap' }, 'A visual map of how the ideas in your note connect.'],
    ['Glossary', { doc: 'glossary' }, 'Every term the note relies on, defined the way the note uses it.'],
    ['Explainer', { doc: 'explainer' }, 'The note explained at the level you choose, simple to expert.'],
    ['FAQ', { doc: 'faq' }, 'Common questions about the note, answered with citations back to it.'],
    ['Timeline', { doc: 'timeline' }, "The note's events in order, with the dates it gives."],
  ],
  think: [
    ['Claims and Evidence', { doc: 'claimsEvidence' }, 'Every claim in the note, matched to the evidence behind it.'],
    ['Debate', { doc: 'debate' }, "The strongest case for and against the note's position."],
    ['Knowledge Gaps', { doc: 'knowledgeGaps' }, 'What the note leaves out, assumes, or contradicts.'],
    ['Comparison Table', { doc: 'comparisonTable' }, "The note's options side by side, on its own dimensions."],
    ['Research Questions', { doc: 'researchQuestions' }, 'Questions worth investigating next, grounded in the note.'],
  ],
  work: [
    ['Briefing Doc', { doc: 'briefing' }, 'A concise brief covering what the note says, and what it leaves open.'],
    ['Meeting Summary', { doc: 'meetingSummary' }, 'Decisions, action items, blockers, and follow-ups.'],
    ['Action Plan', { doc: 'actionPlan' }, 'Next steps with owners and deadlines, exactly as your note states them.'],
    ['Decision Memo', { doc: 'decisionMemo' }, 'Options, risks, and a recommendation, drawn from your note.'],
    ['Business Plan', { doc: 'businessPlan' }, 'A structured plan outline drawn only from what the note actually covers.'],
    ['PRD', { doc: 'prd' }, 'A structured requirements doc for what the note proposes.'],
    ['Follow-up Email', { doc: 'followUpEmail' }, 'A short, ready-to-send recap with action items.'],
    ['Lesson Plan', { doc: 'lessonPlan' }, 'Objectives, an outline, and assessment for teaching this material.'],
  ],
  create: [
    ['Character Guide', { doc: 'characterGuide' }, 'Traits, relationships, and arcs for every character in the note.'],
    ['Presentation Outline', { doc: 'presentationOutline' }, 'Slide-by-slide titles, bullets, and speaker notes.'],
    ['Podcast Script', { doc: 'podcastScript' }, 'A two-host conversation that talks through your note.'],
    ['Audio Overview', { action: 'audioOverview' }, 'A short spoken walkthrough you can listen to on the go.'],
    ['Blog Post', { doc: 'blogPost' }, 'A shareable post written in the voice of your note.'],
  ],
};

const HUES: Record<GeneratorGroup, string> = {
  study: '--h-guide',
  understand: '--h-understand',
  think: '--h-think',
  work: '--h-work',
  create: '--h-create',
};

export const studioTiles: StudioTile[] = (Object.keys(ROWS) as GeneratorGroup[]).flatMap((group) =>
  ROWS[group].map(([label, run, description]) => {
    const spec = 'doc' in run ? generatorFor(run.doc) : null;
    return { label, group, run, description, live: spec?.live ?? true, thinking: spec?.thinking ?? false, hue: HUES[group] };
  }),
);

export const THINKING_HINT = 'Uses deeper reasoning; slower.';
export const TUTOR_FOLDER_HINT = 'Tutor Mode works on a single note';

/** Whether a tile can be picked now. */
export function tileEnabled(tile: StudioTile, hasSource: boolean, sourceIsDir: boolean, available: boolean): boolean {
  if (!tile.live) return false;
  if ('action' in tile.run && tile.run.action === 'audioOverview') return hasSource;
  if ('action' in tile.run && tile.run.action === 'tutor') return hasSource && !sourceIsDir;
  return hasSource && available;
}
