// The visual editor's document model, in one list, so the editor, its tests and the canvas card
// editor build exactly the same schema and Markdown rules.
import { Extension, type AnyExtension } from '@tiptap/core';
import StarterKit, { type StarterKitOptions } from '@tiptap/starter-kit';
import { TableCell, TableHeader, TableRow } from '@tiptap/extension-table';
import { MarkdownTable } from './table';
import { TaskList } from '@tiptap/extension-task-list';
import { TaskItem } from '@tiptap/extension-task-item';
import { Markdown } from 'tiptap-markdown';
import { Callout, CalloutKeymap, CalloutTitle } from './callout';
import { CodeBlock, HardBreak, Highlight, Image, MarkdownText, Subscript, Superscript, TextColor } from './marks';
import { WikiLink } from './wikiLink';
import { RawSource } from './rawSource';
import { FootnoteRef, MathInline } from './inlineAtoms';
import { CodeWithMarks, LinkWithForms } from './sourceForms';

export const LINK_PROTOCOLS = ['http', 'https', 'mailto', 'tel'] as const;

/** The base set shared with the canvas card editor. */
export function markdownEditorExtensions(options: { html?: boolean } = {}, kit: Partial<StarterKitOptions> = {}): AnyExtension[] {
  return [
    StarterKit.configure({
      hardBreak: false,
      // An appended empty paragraph would count as an edit the moment a note is opened.
      trailingNode: false,
      text: false,
      link: false,
      underline: false,
      codeBlock: false,
      code: false,
      ...kit,
    }),
    CodeWithMarks,
    CodeBlock.configure({ HTMLAttributes: {} }),
    MarkdownText,
    HardBreak,
    Markdown.configure({
      html: options.html ?? true,
      tightLists: true,
      tightListClass: 'tight',
      bulletListMarker: '-',
      linkify: false,
      breaks: true,
      transformPastedText: true,
      transformCopiedText: false,
    }),
  ];
}

// Task lists are written tight or loose like the other lists, so "- [ ] a" lines stay together.
const TaskListTightness = Extension.create({
  name: 'taskListTightness',
  addGlobalAttributes() {
    return [
      {
        types: ['taskList'],
        attributes: {
          tight: {
            default: true,
            parseHTML: (el: HTMLElement) => el.getAttribute('data-tight') === 'true' || !el.querySelector('p'),
            renderHTML: (attrs: Record<string, unknown>) => ({ 'data-tight': attrs.tight ? 'true' : null }),
          },
        },
      },
    ];
  },
});

export interface VisualExtensionOptions {
  notePath?: () => string | null;
  /** Widgets, search and other view-only extensions the component adds. */
  extra?: AnyExtension[];
}

export function visualEditorExtensions(options: VisualExtensionOptions = {}): AnyExtension[] {
  return [
    ...markdownEditorExtensions({ html: true }, { underline: {} }),
    LinkWithForms.configure({
      openOnClick: false,
      protocols: ['mailto', 'tel'],
      autolink: true,
      linkOnPaste: true,
      defaultProtocol: 'http',
      isAllowedUri: (url, ctx) => ctx.defaultValidate(url) && allowedLinkUrl(url),
    }),
    MarkdownTable.configure({ resizable: false, allowTableNodeSelection: true }),
    TableRow,
    TableHeader,
    TableCell,
    Highlight,
    Superscript,
    Subscript,
    WikiLink,
    FootnoteRef,
    MathInline,
    TaskList,
    TaskItem.configure({ nested: true }),
    TaskListTightness,
    TextColor,
    Image.configure({ notePath: options.notePath ?? (() => null) }),
    CalloutTitle,
    Callout,
    CalloutKeymap,
    RawSource,
    ...(options.extra ?? []),
  ];
}

/** Links are kept only for web, mail and phone addresses (and relative ones, which have no scheme). */
export function allowedLinkUrl(url: string): boolean {
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(url.trim());
  if (!scheme) return true;
  return (LINK_PROTOCOLS as readonly string[]).includes((scheme[1] ?? '').toLowerCase());
}
