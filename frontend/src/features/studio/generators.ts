// The Studio's built-in generators: what each one writes, how long it may be, and the shared
// sentences every prompt ends with. The sentences are fixed texts; tests compare them exactly.

export { GROUNDING, LANGUAGE_RULE, NUMBERS_RULE, PLAIN_MARKDOWN, SEVERAL_NOTES } from '../ai/promptRules';
import { GROUNDING, LANGUAGE_RULE, NUMBERS_RULE, PLAIN_MARKDOWN, SEVERAL_NOTES } from '../ai/promptRules';

export type GeneratorGroup = 'study' | 'understand' | 'think' | 'work' | 'create';
export type GeneratorKind = 'markdown' | 'mindmap';

export const GROUP_LABELS: Record<GeneratorGroup, string> = {
  study: 'Study',
  understand: 'Understand',
  think: 'Think',
  work: 'Work',
  create: 'Create',
};
export const GROUP_ORDER: GeneratorGroup[] = ['study', 'understand', 'think', 'work', 'create'];

export interface GeneratorSpec {
  type: string;
  label: string;
  maxTokens: number;
  group: GeneratorGroup;
  kind: GeneratorKind;
  thinking: boolean;
  live: boolean;
  prompt: string;
}

const FAQ_RULE =
  'Answer only from what the note says, and give every pair a real answer: where the note does not answer a question, drop that question rather than writing a pair whose answer is that the note does not cover it.';

/** A generator prompt: the task, the structure, then grounding and plain Markdown. */
const doc = (task: string, structure: string) =>
  `${task} Produce well-structured GitHub-flavored Markdown ${structure} ${GROUNDING} ${PLAIN_MARKDOWN}`;

export const MINDMAP_PROMPT = `You are mapping the open note's topics and subtopics as a Mermaid flowchart drawn as a left-to-right tree, and nothing else: no prose, no explanation, no code fences. Output exactly flowchart LR alone on the first line. The root node is n0(Central Topic) on its own line, using the note's actual central topic. Every other node appears exactly once, defined on its own edge line in the form parentId --> childId(Short Label), with ids n0, n1, n2 and so on in order of first appearance. Go at most 3 levels below the root with at most 6 branches per node, labels of at most 5 words drawn from the note's own headings and repeated key terms; do not invent topics the note does not mention, and do not use any other arrow or shape syntax. ${GROUNDING}`;

export const SUMMARY_PROMPT = `Summarize the note below into a compact, factual summary for later synthesis across multiple notes. Preserve headings, key terms, names, and figures; omit filler and repetition. ${GROUNDING} ${NUMBERS_RULE} ${PLAIN_MARKDOWN} ${LANGUAGE_RULE}`;

export const EXPLAINER_LEVELS = {
  Simple: 'so simply that a curious child could follow: short sentences, everyday words, and friendly comparisons to familiar things.',
  School: 'for a secondary school student: clear plain language, every term defined when it first appears, and step-by-step reasoning.',
  University: 'for a university student: precise terminology, mechanisms and reasoning spelled out, and connections between concepts made explicit.',
  Expert: 'for an expert reader: dense, precise, and technical, focusing on subtleties, caveats, and implications rather than the basics.',
} as const;
export type ExplainerLevel = keyof typeof EXPLAINER_LEVELS;
export const DEFAULT_EXPLAINER_LEVEL: ExplainerLevel = 'School';

export function explainerPrompt(level: ExplainerLevel): string {
  return `You are explaining the open note ${EXPLAINER_LEVELS[level]} Produce well-structured GitHub-flavored Markdown that walks through the note's ideas in a logical teaching order: start from what the reader already knows, introduce each concept before it is used, and use concrete examples from the note itself. ${GROUNDING} ${PLAIN_MARKDOWN}`;
}

type Row = [type: string, label: string, maxTokens: number, group: GeneratorGroup, prompt: string, extra?: Partial<GeneratorSpec>];

const ROWS: Row[] = [
  ['studyGuide', 'Study Guide', 1600, 'study', doc('You are generating a study guide from the open note.', 'with these headings in order: Overview (2 to 4 sentences), Outline (following the note\'s own heading structure), Key Points (8 to 12 bullets), Quiz Questions (6 to 10 questions), Answer Key (in its own section, answering every quiz question), and Glossary (only terms that appear in the note).')],
  ['cheatSheet', 'Cheat Sheet', 800, 'study', doc('You are turning the open note into a cheat sheet.', 'made of short sections, one per topic, each with tight bullets, definitions and formulas. Prefer fragments over full sentences and bold the key terms.')],
  ['revisionPlan', 'Revision Plan', 800, 'study', doc('You are turning the open note into a revision plan.', 'with a Topics To Revise section, then a Schedule section holding a table with the columns Day, Topics and Focus that spreads the topics over roughly two weeks, using relative days such as Day 1, Day 3, Day 7 and Day 14.')],
  ['practiceExam', 'Practice Exam', 2000, 'study', doc('You are generating a practice exam from the open note.', 'with these sections in order: Instructions (stating the total marks and a suggested time), Section A: Multiple Choice (5 questions with options A to D, 1 mark each), Section B: Short Answer (4 questions worth 2 to 4 marks each), Section C: Extended Response (1 or 2 questions worth 6 to 8 marks each), and Mark Scheme. Number the questions continuously across sections, put the marks in brackets after every question, for example (2 marks), give a real answer for every question number in the Mark Scheme, and spread the correct options over A to D.')],
  ['keyTakeaways', 'Key Takeaways', 300, 'understand', doc('You are writing the 30-second read of the open note.', 'as 5 to 8 single-sentence bullets, the most important first, under 120 words in total, with no headings.')],
  ['faq', 'FAQ', 800, 'understand', `You are generating a FAQ from the open note. Produce well-structured GitHub-flavored Markdown with 6 to 12 question and answer pairs: every heading is a question ending in "?", and every answer is 1 to 3 sentences. Support answers with numbered inline citation markers such as [1], and close with a "## References" section holding one line per marker of the form [1]: followed by the phrase of the note the marker points to. ${FAQ_RULE} ${PLAIN_MARKDOWN}`],
  ['glossary', 'Glossary', 800, 'understand', doc('You are turning the open note into a glossary.', 'as an alphabetized list of bold terms, each with a one or two sentence definition in the way the note uses it.')],
  ['explainer', 'Explainer', 1000, 'understand', explainerPrompt(DEFAULT_EXPLAINER_LEVEL)],
  ['mindmap', 'Mind Map', 600, 'understand', MINDMAP_PROMPT, { kind: 'mindmap' }],
  ['timeline', 'Timeline', 800, 'understand', doc('You are turning the open note into a timeline.', 'as a chronological list of bold date or sequence markers, each with one or two sentences. When the note gives no dates, follow its narrative order and say that it is narrative order.')],
  ['claimsEvidence', 'Claims and Evidence', 1000, 'think', doc('You are mapping the claims of the open note to their evidence.', 'with a table with the columns Claim, Evidence In The Note and Strength (Supported, Partially supported or Unsupported), then an Unsupported Claims section.'), { thinking: true }],
  ['knowledgeGaps', 'Knowledge Gaps', 800, 'think', doc('You are finding the gaps in the open note.', 'with the sections Missing Information, Weak Assumptions, Contradictions (write "None found." when there are none) and Questions To Investigate.'), { thinking: true }],
  ['debate', 'Debate', 1000, 'think', doc('You are staging a debate about the open note\'s position.', 'with the sections The Position, For, Against and Where That Leaves Us. In For and Against, mark which points are the note\'s own tensions and which are reasoned objections.'), { thinking: true }],
  ['comparisonTable', 'Comparison Table', 800, 'think', doc('You are turning the open note into a comparison.', 'with one comparison table on the note\'s own dimensions, writing "Not stated" in cells the note is silent on, then a Key Differences section of 2 to 4 bullets.')],
  ['researchQuestions', 'Research Questions', 600, 'think', doc('You are generating research questions from the open note.', 'as 6 to 10 numbered one-sentence questions worth investigating next, each followed by a line starting "Why:".'), { thinking: true }],
  ['briefing', 'Briefing Doc', 800, 'work', doc('You are generating a briefing document from the open note.', 'with the headings Overview, What\'s Covered, Notable Details and Open Questions Or Gaps.')],
  ['meetingSummary', 'Meeting Summary', 800, 'work', doc('You are turning the open note into a meeting summary.', 'with the sections Decisions, Action Items, Blockers, Risks and Follow-Ups; write "Not covered in source." for a section the note leaves empty.')],
  ['actionPlan', 'Action Plan', 800, 'work', doc('You are turning the open note into an action plan.', 'with the sections Next Steps (numbered), Owners, Deadlines and Priorities. Name owners and deadlines only when the note states them.')],
  ['decisionMemo', 'Decision Memo', 800, 'work', doc('You are turning the open note into a decision memo.', 'with exactly the sections Context, The Decision, Options Considered, Risks, Recommendation and Open Questions; a section the note does not address reads exactly "Not covered in source."')],
  ['businessPlan', 'Business Plan', 1200, 'work', doc('You are turning the open note into a business plan outline.', 'with exactly the sections Problem, Solution, Market, Business Model, Go-to-Market and Risks; a section the note does not address reads exactly "Not covered in source."'), { live: false }],
  ['prd', 'PRD', 1600, 'work', doc('You are turning the open note into a product requirements document.', 'with exactly the sections Problem, Goals, Non-Goals, Users, Requirements (numbered, each a testable sentence), Success Metrics and Open Questions; a section the note does not address reads exactly "Not covered in source."')],
  ['followUpEmail', 'Follow-up Email', 400, 'work', doc('You are turning the open note into a follow-up email.', 'with a Subject line, a greeting, 2 to 3 short paragraphs, the action items and a sign-off, under 200 words in total. Write "[Name]" wherever a name is unknown.')],
  ['lessonPlan', 'Lesson Plan', 1200, 'work', doc('You are turning the open note into a lesson plan.', 'with the sections Learning Objectives (3 to 5, each starting with a verb), Prior Knowledge, Lesson Outline (a table with the columns Time, Activity and Purpose), Key Questions To Ask and Assessment.')],
  ['blogPost', 'Blog Post', 1200, 'create', doc('You are turning the open note into a blog post.', 'with a hook opening, 3 to 5 body sections with headings and a short closing section, written in the note\'s own voice.')],
  ['presentationOutline', 'Presentation Outline', 1000, 'create', doc('You are turning the open note into a presentation outline.', 'of 6 to 10 slides, each a heading with 3 to 5 bullets and a line starting "Speaker notes:". The first slide is a title slide and the last a summary.')],
  ['podcastScript', 'Podcast Script', 1600, 'create', doc('You are turning the open note into a podcast script.', 'of alternating lines starting exactly **Host A:** or **Host B:**. Host A guides the conversation; Host B asks questions and sums up. Open with a hook and close with a recap.')],
  ['characterGuide', 'Character Guide', 1000, 'create', doc('You are turning the open note into a character guide.', 'with one heading per named person or character, each with the parts Traits, Relationships and Arc.')],
];

export const generatorTable: GeneratorSpec[] = ROWS.map(([type, label, maxTokens, group, prompt, extra]) => ({
  type,
  label,
  maxTokens,
  group,
  prompt,
  kind: 'markdown',
  thinking: false,
  live: true,
  ...extra,
}));

export function generatorFor(type: string): GeneratorSpec {
  const spec = generatorTable.find((g) => g.type === type);
  if (!spec) throw new Error(`Unknown generator type: ${type}`);
  return spec;
}

export interface StudioOutput {
  type: string;
  label: string;
  prefix: string;
  group: GeneratorGroup;
}

/** Everything the Studio saves as a note, found again in its library by the file prefix. */
export const studioOutputs: StudioOutput[] = [
  ...generatorTable.map((g) => ({ type: g.type, label: g.label, prefix: `${g.label} - `, group: g.group })),
  { type: 'audioOverview', label: 'Audio Overview', prefix: 'Audio Overview - ', group: 'create' },
];

/** Why a generator's instructions cannot be edited; absent for the editable ones. */
export const LOCKED_REASONS: Record<string, string> = {
  mindmap: 'Locked: its output must be diagram syntax, so edits can break rendering.',
  faq: 'Locked: its citation markers feed the citation system.',
  explainer: 'Locked: its instructions are generated from the level you pick.',
};

export const isLocked = (type: string) => type in LOCKED_REASONS;

export type Overrides = Record<string, string>;

export function effectivePrompt(type: string, overrides: Overrides): string {
  const builtIn = generatorFor(type).prompt;
  if (isLocked(type)) return builtIn;
  const override = overrides[type];
  return override && override.trim() ? override : builtIn;
}

/** The system prompt of one generation. */
export function systemPrompt(prompt: string, sourceCount: number): string {
  return [prompt, ...(sourceCount > 1 ? [SEVERAL_NOTES] : []), NUMBERS_RULE, LANGUAGE_RULE].join(' ');
}
