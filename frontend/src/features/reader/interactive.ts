// What a reader can do in the rendered note besides following links: tick its tasks, and follow
// a #tag to the notes that carry it. Both act on the note's text through the host; nothing here
// writes a file.
import { blankCode, listTasks, parseTaskLine, splitFrontMatter } from '../../base/markdown';
import { TAG_PATTERN, isTagName } from '../../base/markdown/tags';

export interface TaskBox {
  line: number;
  text: string;
  done: boolean;
}

/**
 * The task lines of a note, in the order their boxes appear when rendered: code and the front
 * matter are skipped, as the renderer skips them.
 */
export function renderedTaskLines(text: string): TaskBox[] {
  const { frontmatter, body } = splitFrontMatter(text);
  const skipped = text.length - body.length;
  const blanked = frontmatter === null ? blankCode(text) : text.slice(0, skipped).replace(/[^\n]/g, ' ') + blankCode(body);
  const lines = text.split('\n');
  return listTasks(blanked).flatMap((t) => {
    const own = parseTaskLine(lines[t.line] ?? '');
    return own ? [{ line: t.line, text: own.text, done: own.done }] : [];
  });
}

/**
 * Lets the rendered task boxes be ticked. Each box is paired with its line by order; when the
 * counts differ (a list form only the renderer knows), the boxes stay read-only rather than tick
 * the wrong line. A click is held back: the box shows its new state once the text has it.
 */
export function wireTaskBoxes(root: ParentNode, text: string, ontoggle: (task: TaskBox, done: boolean) => void): number {
  const boxes = Array.from(root.querySelectorAll<HTMLInputElement>('li > input[type="checkbox"]'));
  const tasks = renderedTaskLines(text);
  if (boxes.length === 0 || boxes.length !== tasks.length) return 0;
  boxes.forEach((box, i) => {
    const task = tasks[i] as TaskBox;
    box.disabled = false;
    box.classList.add('task-box');
    box.setAttribute('data-task-line', String(task.line));
    box.setAttribute('aria-label', task.done ? `Mark "${task.text}" as not done` : `Mark "${task.text}" as done`);
    box.addEventListener('click', (e) => {
      e.preventDefault();
      ontoggle(task, !task.done);
    });
  });
  return boxes.length;
}

const SKIPPED = 'code, pre, a, script, style, textarea, .tag, [data-embed], .mermaid';

/** Turns the #tags in the rendered text into elements a reader can follow. */
export function markTags(root: HTMLElement): number {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n as Text;
    if (t.data.includes('#') && !t.parentElement?.closest(SKIPPED)) texts.push(t);
  }
  let count = 0;
  for (const node of texts) {
    const data = node.data;
    const parts: (string | HTMLElement)[] = [];
    let last = 0;
    for (const m of data.matchAll(TAG_PATTERN)) {
      const name = m[1] ?? '';
      if (!isTagName(name)) continue;
      const start = m.index ?? 0;
      if (start > last) parts.push(data.slice(last, start));
      const tag = doc.createElement('span');
      tag.className = 'tag';
      tag.setAttribute('role', 'link');
      tag.setAttribute('tabindex', '0');
      tag.setAttribute('data-tag', name.toLowerCase());
      tag.title = `Notes tagged #${name}`;
      tag.textContent = `#${name}`;
      parts.push(tag);
      last = start + m[0].length;
      count++;
    }
    if (last === 0) continue;
    if (last < data.length) parts.push(data.slice(last));
    node.replaceWith(...parts);
  }
  return count;
}
