import { describe, expect, it } from 'vitest';
import type { Generate, GenerateOptions } from '../ai';
import { runGeneration, directContext, type Source } from './generate';
import { effectivePrompt, generatorFor, GROUNDING, LANGUAGE_RULE, NUMBERS_RULE, PLAIN_MARKDOWN, SEVERAL_NOTES, studioOutputs } from './generators';
import { checkPracticeExam, cleanCitations, isUsable, UNUSABLE_MESSAGE, unwrapDocumentFence } from './repair';
import { MINDMAP_LINK_STYLE, mindmapOutline, stripDiagramFences, styleMindmap } from './mindmap';

/** A scripted model: answers in order, recording every call. */
function scripted(answers: (string | { text: string; finish?: string } | Error)[]) {
  const calls: GenerateOptions[] = [];
  const chat: Generate = async (o) => {
    calls.push(o);
    const next = answers.shift();
    if (next === undefined) throw new Error('unexpected call');
    if (next instanceof Error) throw next;
    const a = typeof next === 'string' ? { text: next } : next;
    if (a.finish) o.onFinish?.(a.finish);
    return a.text;
  };
  return { chat, calls };
}

const LONG_DOC = '# Guide\n\n' + 'This is a perfectly usable sentence about the note and its ideas. '.repeat(4);
const note = (name: string, text: string): Source => ({ path: `/lib/${name}.md`, text });

describe('fixed sentences', () => {
  it('are written exactly', () => {
    expect(GROUNDING).toBe('If the note does not address something, say so plainly rather than inventing or assuming details.');
    expect(PLAIN_MARKDOWN).toBe('Use plain Markdown with Unicode symbols only; no LaTeX or math notation.');
    expect(SEVERAL_NOTES).toBe(
      'The source material combines several notes, each under its own "## Title" heading. Treat any reference to "the note" as this combined material, and draw connections across the notes where relevant.',
    );
    expect(studioOutputs).toHaveLength(28);
    expect(() => generatorFor('nope')).toThrow('Unknown generator type: nope');
  });

  it('honours overrides except for locked generators', () => {
    const overrides = { studyGuide: 'Mine.', faq: 'Mine too.', glossary: '  ' };
    expect(effectivePrompt('studyGuide', overrides)).toBe('Mine.');
    expect(effectivePrompt('faq', overrides)).toBe(generatorFor('faq').prompt);
    expect(effectivePrompt('glossary', overrides)).toBe(generatorFor('glossary').prompt);
  });
});

describe('source context', () => {
  it('cuts a single long note and reports the share used', () => {
    const c = directContext([note('A', 'x'.repeat(16000))])!;
    expect(c.context).toHaveLength(8000);
    expect(c).toMatchObject({ truncated: true, percent: 50, usedPaths: ['/lib/A.md'] });
    expect(directContext([note('A', 'short')])).toMatchObject({ truncated: false, percent: null });
  });

  it('joins several notes under their titles, or asks for summaries when one gets nothing', () => {
    const two = directContext([note('Bio', 'Cells divide.'), note('Chem', 'Atoms bond.')])!;
    expect(two.context).toBe('## Bio\n\nCells divide.\n\n## Chem\n\nAtoms bond.');
    const para = 'word '.repeat(200).trim();
    const big = Array.from({ length: 40 }, (_, i) => note(`N${i}`, `${para}\n\n${para}`));
    expect(directContext(big)).toBeNull();
  });
});

describe('runGeneration', () => {
  it('sends one prompt for a two-note folder with the several-notes sentence', async () => {
    const m = scripted([LONG_DOC]);
    const r = await runGeneration('briefing', [note('Bio', 'Cells divide.'), note('Chem', 'Atoms bond.')], m.chat);
    expect(m.calls).toHaveLength(1);
    expect(m.calls[0]!.system).toBe(`${generatorFor('briefing').prompt} ${SEVERAL_NOTES} ${NUMBERS_RULE} ${LANGUAGE_RULE}`);
    expect(m.calls[0]!.user).toContain('## Chem');
    expect(m.calls[0]!.maxTokens).toBe(800);
    expect(r).toMatchObject({ usedPaths: ['/lib/Bio.md', '/lib/Chem.md'], fallback: false, excludedCount: 0, truncated: false });
  });

  it('summarises a 40-note folder and counts the notes past the cap as excluded', async () => {
    const para = 'word '.repeat(200).trim();
    const sources = Array.from({ length: 40 }, (_, i) => note(`N${i}`, `${para}\n\n${para}`));
    const summary = 's'.repeat(990);
    const m = scripted([...sources.map(() => summary), LONG_DOC]);
    const progress: number[] = [];
    const r = (await runGeneration('keyTakeaways', sources, m.chat, { onProgress: (d) => progress.push(d) }))!;
    expect(m.calls.slice(0, 40).every((c) => c.maxTokens === 400)).toBe(true);
    expect(progress).toHaveLength(40);
    // Each block is "## N<i>\n\n" + 990 characters, about 1000; twenty fit into 20,000.
    expect(r.usedPaths.length).toBeGreaterThan(15);
    expect(r.usedPaths.length + r.excludedCount).toBe(40);
    expect(r.excludedCount).toBeGreaterThan(0);
    expect(m.calls[40]!.user.length).toBeLessThanOrEqual(20000);
  });

  it('rejects unusable answers and passes model failures on', async () => {
    for (const bad of ['Too short.', "I'm sorry, but I can't help with that request because the note is about something I am not able to summarise.", 'I’m unable to write this document from the provided note, which seems to be empty of any real content at all.', 'Im sorry, I will not do it; here is nothing more than a long refusal sentence for the check.']) {
      await expect(runGeneration('briefing', [note('A', 'text')], scripted([bad]).chat)).rejects.toThrow(UNUSABLE_MESSAGE);
    }
    await expect(runGeneration('briefing', [note('A', 'text')], scripted([new Error('engine stopped')]).chat)).rejects.toThrow('engine stopped');
    await expect(runGeneration('custom', [note('A', 'text')], scripted([]).chat)).rejects.toThrow('runGeneration: type "custom" requires a custom spec');
  });

  it('returns null when aborted, before or after the call', async () => {
    const ctl = new AbortController();
    ctl.abort();
    expect(await runGeneration('briefing', [note('A', 'text')], scripted([]).chat, { signal: ctl.signal })).toBeNull();
    const later = new AbortController();
    const chat: Generate = async () => (later.abort(), 'partial');
    expect(await runGeneration('briefing', [note('A', 'text')], chat, { signal: later.signal })).toBeNull();
  });

  it('marks a document cut at the length limit and uses a prompt override', async () => {
    const m = scripted([{ text: '```markdown\n' + LONG_DOC + '\n```', finish: 'length' }]);
    const r = (await runGeneration('studyGuide', [note('A', 'text')], m.chat, { promptOverride: 'Custom.' }))!;
    expect(m.calls[0]!.system.startsWith('Custom. ')).toBe(true);
    expect(r.truncated).toBe(true);
    expect(r.body).toBe(`${LONG_DOC.trim()}\n\n> This document was cut short here: the generation reached its length limit before finishing.`);
  });

  it('runs a custom spec with its own minimum length', async () => {
    const m = scripted(['Short but fine.']);
    const r = await runGeneration('custom', [note('A', 'text')], m.chat, { custom: { label: 'Recipe', prompt: 'Cook.', kind: 'markdown', maxTokens: 1600, minChars: 5 } });
    expect(r?.body).toBe('Short but fine.');
    expect(m.calls[0]!.maxTokens).toBe(1600);
  });
});

describe('usability', () => {
  it.each([
    ['plain words count, marks do not', '| a | b |\n|---|---|\n' + '**x** '.repeat(30), false],
    ['a long apology is still a document', "I'm sorry to say " + 'the note covers a great deal. '.repeat(20), true],
    ['sorry followed by a comma', 'Sorry, ' + 'nothing here to write about at all. '.repeat(3), false],
    ['sorry as a word', 'Sorrynessa is a place name used in the note that recurs often across all the chapters.', true],
  ])('%s', (_n, text, ok) => expect(isUsable(text)).toBe(ok));
});

describe('whole-document fence', () => {
  it.each([
    ['```md\n# A\n```', '# A'],
    ['```Markdown\n# A\n```js\nx\n```\n```', '# A\n```js\nx\n```'],
    ['```md\n# A\n```js\nx\n```', '```md\n# A\n```js\nx\n```'],
    ['```python\nx\n```', '```python\nx\n```'],
  ])('%j', (input, out) => expect(unwrapDocumentFence(input)).toBe(out));
});

describe('citation clean-up', () => {
  it.each([
    ['FAQ without references loses every marker', 'Cells divide [3]. Yes *[2]*.', true, 'Cells divide. Yes.'],
    ['a study guide without references keeps them', 'Cells divide [3].', false, 'Cells divide [3].'],
    ['only defined numbers stay', 'A [1, 2] b [2].\n\n[1]: cells', false, 'A [1] b.\n\n[1]: cells'],
    ['code is untouched', 'Use `a[2]` and\n```\nx[4]\n```\nend [4].\n[1]: y', false, 'Use `a[2]` and\n```\nx[4]\n```\nend.\n[1]: y'],
    ['links stay', 'See [2](http://x).', true, 'See [2](http://x).'],
  ])('%s', (_n, text, force, out) => expect(cleanCitations(text, force)).toBe(out));
});

describe('practice exam checks', () => {
  const questions = [
    ...[1, 2, 3, 4, 5].map((n) => `${n}. Pick one (1 mark)`),
    ...[6, 7, 8, 9].map((n) => `${n}. Explain (3 marks)`),
    '10. Discuss at length (8 marks)',
  ].join('\n');
  const exam = (instructions: string, scheme: string) => `## Instructions\n${instructions}\n\n## Questions\n${questions}\n\n## Mark Scheme\n${scheme}`;
  const fullScheme = Array.from({ length: 10 }, (_, i) => `${i + 1}. answer`).join('\n');

  it('corrects a wrong total', () => {
    const out = checkPracticeExam(exam('Total: 40 marks. Time: 60 minutes.', fullScheme));
    expect(out.startsWith('> Total corrected to match the marks the questions carry.\n\n## Instructions\nTotal: 25 marks.')).toBe(true);
  });

  it('leaves a right total alone and reads "marks: n" forms', () => {
    expect(checkPracticeExam(exam('Total marks: 25', fullScheme))).toBe(exam('Total marks: 25', fullScheme));
    expect(checkPracticeExam('**Instructions:** marks: 9\n1. a (1 mark)\n## Answer Key\n1. b')).toBe('> Total corrected to match the marks the questions carry.\n\n**Instructions:** marks: 1\n1. a (1 mark)\n## Answer Key\n1. b');
  });

  it('names unanswered questions', () => {
    const scheme = Array.from({ length: 8 }, (_, i) => `**${i + 1}.** answer`).join('\n');
    expect(checkPracticeExam(exam('Total: 25 marks', scheme)).split('\n')[0]).toBe('> Answer key incomplete: the mark scheme gives no answer for question 9, 10.');
  });

  it('gives up on ambiguous key lines and when nothing is answered', () => {
    expect(checkPracticeExam(exam('Total: 25 marks', '1. 2. both B'))).toBe(exam('Total: 25 marks', '1. 2. both B'));
    expect(checkPracticeExam(exam('Total: 25 marks', 'See the textbook.'))).toBe(exam('Total: 25 marks', 'See the textbook.'));
  });
});

describe('mind maps', () => {
  const diagram = 'flowchart LR\nn0(Cells)\nn0 --> n1(Division)\nn0 --> n2(Energy)\nn1 --> n3(Mitosis)\nn2 --> n4(ATP)\n';

  it('unwraps fences', () => {
    expect(stripDiagramFences('```mermaid\nflowchart LR\nn0(A)\n```')).toBe('flowchart LR\nn0(A)');
    expect(stripDiagramFences('```\nflowchart LR\nn0(A)')).toBe('flowchart LR\nn0(A)');
  });

  it('colours each branch of the root', () => {
    expect(styleMindmap(diagram).split('\n').slice(6)).toEqual([
      '',
      'classDef mmRoot fill:#EBDDF7,stroke:#B794D4,color:#1F2937,stroke-width:1.5px',
      'classDef mmB0 fill:#FDE2E4,stroke:#E8A2AD,color:#1F2937',
      'classDef mmB1 fill:#FFE8D6,stroke:#F1BB87,color:#1F2937',
      'classDef mmB2 fill:#FBF2C0,stroke:#E0C879,color:#1F2937',
      'classDef mmB3 fill:#DFF2E1,stroke:#96CDA8,color:#1F2937',
      'classDef mmB4 fill:#DDEBF8,stroke:#92BEE3,color:#1F2937',
      'classDef mmB5 fill:#EADDF5,stroke:#BFA0DC,color:#1F2937',
      'class n0 mmRoot',
      'class n1,n3 mmB0',
      'class n2,n4 mmB1',
      MINDMAP_LINK_STYLE,
    ]);
    expect(styleMindmap('flowchart LR\nn0(Alone)')).toBe('flowchart LR\nn0(Alone)');
  });

  it.each([
    ['flowchart', 'flowchart LR\nn0(Cells)\nn0 --> n1[Division]\nn1 --> n2{{Mitosis}}\nn0 --> n3(Energy)\nn3 --> n2', '- Cells\n  - Division\n    - Mitosis\n  - Energy'],
    ['indentation', 'mindmap\n  root((Cells))\n    (Division)\n      [Mitosis]\n    Energy', '- Cells\n  - Division\n    - Mitosis\n  - Energy'],
  ])('outlines a %s diagram', (_n, input, out) => expect(mindmapOutline(input)).toBe(out));

  it('repairs once, then styles; falls back to an outline when the repair fails too', async () => {
    const broken = 'flowchart LR\nn0(Cells)\nn0 --> n1(Division';
    const valid = async (d: string) => {
      if (d.includes('(Division\n') || d.endsWith('(Division')) throw new Error('Parse error');
    };
    const fixed = scripted(['```mermaid\n' + broken + '\n```', diagram]);
    const ok = (await runGeneration('mindmap', [note('A', 'text')], fixed.chat, { validate: valid }))!;
    expect(fixed.calls[1]).toMatchObject({ system: '', maxTokens: 400 });
    expect(fixed.calls[1]!.user.startsWith('The following Mermaid diagram failed to render with this error: Parse error\n\nflowchart LR')).toBe(true);
    expect(ok.body.startsWith('```mermaid\nflowchart LR\nn0(Cells)')).toBe(true);
    expect(ok.body.endsWith(`${MINDMAP_LINK_STYLE}\n\`\`\``)).toBe(true);

    const never = scripted([diagram, diagram]);
    const out = (await runGeneration('mindmap', [note('A', 'text')], never.chat, { validate: async () => Promise.reject(new Error('no')) }))!;
    expect(out).toMatchObject({ fallback: true, body: '- Cells\n  - Division\n    - Mitosis\n  - Energy\n    - ATP' });
  });
});
