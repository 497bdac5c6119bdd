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

/**
 * Makes `md.use` add each plugin once. The Markdown extension runs every setup hook before each
 * parse, and a hook that calls `use` would otherwise add its rules again every time, so that a
 * note read block by block got slower with every block.
 */
export function usePluginsOnce(md: MarkdownIt): void {
  installOnce(md, 'use-once', () => {
    const used = new Set<unknown>();
    const use = md.use.bind(md);
    md.use = ((plugin: unknown, ...args: unknown[]) => {
      if (used.has(plugin)) return md;
      used.add(plugin);
      return (use as (p: unknown, ...a: unknown[]) => MarkdownIt)(plugin, ...args);
    }) as MarkdownIt['use'];
  });
}
