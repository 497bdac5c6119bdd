import { describe, expect, it } from 'vitest';
import { errorText } from './index';

describe('errorText', () => {
  const cases: [unknown, string][] = [
    ['sync_running', 'sync_running'],
    [new Error('boom'), 'boom'],
    [{ code: 'too_large', message: 'The file is too large to import.' }, 'The file is too large to import.'],
    [42, '42'],
    [null, 'null'],
  ];
  for (const [error, text] of cases) {
    it(`turns ${JSON.stringify(error) ?? String(error)} into text`, () => expect(errorText(error)).toBe(text));
  }
});
