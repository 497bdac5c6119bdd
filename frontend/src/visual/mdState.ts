// Small shared pieces for the Markdown round trip: the serializer state as our own node and mark
// rules see it, and a guard so a markdown-it rule is installed once per parser (the Markdown
// extension runs every setup hook before each parse).
import type MarkdownIt from 'markdown-it';
import type Token from 'markdown-it/lib/token';
import type StateCore from 'markdown-it/lib/rules_core/state_core';
import type StateInline from 'markdown-it/lib/rules_inline/state_inline';
import type { Node as PmNode } from '@tiptap/pm/model';

export type { MarkdownIt, Token, StateCore, StateInline };

export interface SerializerState {
  out: string;
  inTable?: boolean;
  delim: string;
  write(text?: string): void;
  text(text: string, escape?: boolean): void;
  esc(text: string, startOfLine?: boolean): string;
  ensureNewLine(): void;
  closeBlock(node: PmNode): void;
  wrapBlock(delim: string, firstDelim: string | null, node: PmNode, f: () => void): void;
  render(node: PmNode, parent: PmNode, index: number): void;
  renderInline(parent: PmNode, fromBlockStart?: boolean): void;
  renderContent(parent: PmNode): void;
}

const installed = new WeakMap<object, Set<string>>();

export function installOnce(md: MarkdownIt, name: string, install: () => void): void {
  let names = installed.get(md);
  if (!names) {
    names = new Set();
    installed.set(md, names);
  }
  if (names.has(name)) return;
  names.add(name);
  install();
}
