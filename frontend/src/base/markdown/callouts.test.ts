import { describe, expect, it } from 'vitest';
import { canonicalCalloutType, parseCalloutMarker } from './callouts';

describe('parseCalloutMarker', () => {
  it.each([
    ['[!TIP]- Hidden', { type: 'tip', written: 'TIP', fold: 'closed', title: 'Hidden', writtenTitle: 'Hidden' }],
    ['[!note]+', { type: 'note', written: 'note', fold: 'open', title: 'Note', writtenTitle: '' }],
    ['[!unknown]', { type: 'note', written: 'unknown', fold: null, title: 'Unknown', writtenTitle: '' }],
    ['[!WARNING]', { type: 'warning', written: 'WARNING', fold: null, title: 'Warning', writtenTitle: '' }],
    ['[!faq]\t  Why *this*?  ', { type: 'question', written: 'faq', fold: null, title: 'Why *this*?', writtenTitle: 'Why *this*?' }],
    ['[!info]   ', { type: 'info', written: 'info', fold: null, title: 'Info', writtenTitle: '' }],
    ['[!Error] Boom\r', { type: 'danger', written: 'Error', fold: null, title: 'Boom', writtenTitle: 'Boom' }],
  ])('%j', (line, expected) => {
    expect(parseCalloutMarker(line)).toEqual(expected);
  });

  it.each(['[!tip]Glued', '[!tip]-Glued', '[!ti p]', '[!tip2]', '[!]', '[tip]', ' [!tip]', 'x [!tip]', '[!tip]+-'])(
    '%j is no callout marker',
    (line) => {
      expect(parseCalloutMarker(line)).toBeNull();
    },
  );
});

describe('canonicalCalloutType', () => {
  it.each([
    ['abstract', ['abstract', 'Summary', 'TLDR']],
    ['info', ['info']],
    ['todo', ['todo']],
    ['tip', ['tip', 'hint', 'Important']],
    ['success', ['success', 'check', 'done']],
    ['question', ['question', 'help', 'faq']],
    ['warning', ['warning', 'caution', 'attention']],
    ['failure', ['failure', 'fail', 'missing']],
    ['danger', ['danger', 'error']],
    ['bug', ['bug']],
    ['example', ['example']],
    ['quote', ['quote', 'cite']],
    ['note', ['note', 'whatever', 'constructor', 'toString']],
  ])('%s', (canonical, written) => {
    for (const w of written) expect(canonicalCalloutType(w)).toBe(canonical);
  });
});
