// The source editor's extensions: the standard editing set, the reconfigurable slots (language,
// dark mode, highlight style, typewriter, the host's link names) and the Markdown set with its list commands.

import { autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import {
  bracketMatching,
  codeFolding,
  defaultHighlightStyle,
  foldGutter,
  foldKeymap,
  foldService,
  HighlightStyle,
  indentOnInput,
  indentUnit,
  syntaxHighlighting,
  syntaxTree,
  type TagStyle,
} from '@codemirror/language';
import { highlightSelectionMatches, search, searchKeymap } from '@codemirror/search';
import { Compartment, EditorState, Facet, Prec, RangeSetBuilder, type Extension, type StateEffect } from '@codemirror/state';
import {
  crosshairCursor,
  Decoration,
  drawSelection,
  dropCursor,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  rectangularSelection,
  ViewPlugin,
  type Command,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view';
import { tags } from '@lezer/highlight';
import { atListItemStart, indentListItem, moveListItem, outdentListItem } from './lists';
import { ownerOf } from './documents';
import { markRanges } from './marks';
import { languageFor, loadLanguage } from './languages';
import { linkNamesSlot, wikilinkSource, type LinkNames } from './wikilinks';

export const slots = {
  language: new Compartment(),
  dark: new Compartment(),
  highlight: new Compartment(),
  typewriter: new Compartment(),
  links: new Compartment(),
};

function moveItem(dir: -1 | 1): Command {
  return (view) => {
    const spec = moveListItem(view.state, dir);
    if (spec === null) return false;
    if (spec.changes) view.dispatch(spec);
    return true;
  };
}
export const moveItemUp = moveItem(-1);
export const moveItemDown = moveItem(1);
export const indentItem: Command = (view) => {
  const spec = indentListItem(view.state);
  if (spec) view.dispatch(spec);
  return spec !== null;
};
export const outdentItem: Command = (view) => {
  const spec = outdentListItem(view.state);
  if (spec) view.dispatch(spec);
  return spec !== null;
};

// Tab inside text indents by the document's unit, as a code editor does.
const insertIndent: Command = (view) => {
  if (view.state.readOnly) return false;
  if (!view.state.selection.ranges.every((r) => r.empty)) return indentMore(view);
  const unit = view.state.facet(indentUnit);
  view.dispatch(view.state.replaceSelection(unit), { userEvent: 'input.indent', scrollIntoView: true });
  return true;
};

const listKeymap = Prec.high(
  keymap.of([
    { key: 'Alt-ArrowUp', run: moveItemUp, preventDefault: true },
    { key: 'Alt-ArrowDown', run: moveItemDown, preventDefault: true },
    { key: 'Mod-]', run: indentItem },
    { key: 'Mod-[', run: outdentItem },
    { key: 'Tab', run: (v) => atListItemStart(v.state) && indentItem(v) },
    { key: 'Shift-Tab', run: (v) => atListItemStart(v.state) && outdentItem(v) },
  ]),
);

const highlightDecorations = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = this.build(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged || syntaxTree(u.startState) !== syntaxTree(u.state)) this.decorations = this.build(u.view);
    }
    build(view: EditorView): DecorationSet {
      const builder = new RangeSetBuilder<Decoration>();
      for (const { from, to } of view.visibleRanges) {
        for (const r of markRanges(view.state, from, to)) builder.add(r.from, r.to, Decoration.mark({ class: r.cls }));
      }
      return builder.finish();
    }
  },
  { decorations: (p) => p.decorations },
);

const listFolding = foldService.of((state, lineStart, lineEnd) => {
  const line = state.doc.lineAt(lineStart);
  const indent = /^\s*/.exec(line.text)?.[0].length ?? 0;
  const at = lineStart + indent;
  if (at >= lineEnd) return null;
  // A nested item's node starts before its marker, so the marker tells where an item begins.
  const mark = syntaxTree(state).resolveInner(at, 1);
  const item = mark.name === 'ListMark' && mark.from === at ? mark.parent : null;
  if (!item || item.name !== 'ListItem') return null;
  const last = state.doc.lineAt(item.to);
  return last.number > line.number ? { from: line.to, to: last.to } : null;
});

/** Set by the Markdown set: link completion is offered in notes only. */
export const wikilinksEnabled = Facet.define<boolean, boolean>({ combine: (values) => values.some(Boolean) });

let markdownExtensions: Extension | null = null;

/** The Markdown language and everything that only makes sense in notes (one shared instance). */
export function markdownSet(): Extension {
  markdownExtensions ??= [
    markdown(),
    highlightDecorations,
    codeFolding(),
    listFolding,
    keymap.of(foldKeymap),
    listKeymap,
    wikilinksEnabled.of(true),
  ];
  return markdownExtensions;
}

// The default style with its underlines dropped, except on links.
const lightStyle = HighlightStyle.define(
  defaultHighlightStyle.specs.map((spec: TagStyle) => {
    const isLink = ([] as unknown[]).concat(spec.tag).includes(tags.link);
    if (isLink || spec.textDecoration !== 'underline') return spec;
    const { textDecoration: _dropped, ...rest } = spec;
    return rest as TagStyle;
  }),
);

const darkStyle = HighlightStyle.define([
  { tag: tags.keyword, color: '#c678dd' },
  { tag: tags.heading, color: '#79c0ff', fontWeight: 'bold' },
  { tag: [tags.processingInstruction, tags.punctuation], color: '#8b949e' },
  { tag: tags.strong, color: '#d19a66', fontWeight: 'bold' },
  { tag: tags.emphasis, color: '#d19a66', fontStyle: 'italic' },
  { tag: tags.link, color: '#58a6ff', textDecoration: 'underline' },
  { tag: tags.url, color: '#98c379' },
  { tag: tags.list, color: '#ff7b72' },
  { tag: tags.quote, color: '#8b949e', fontStyle: 'italic' },
  { tag: tags.monospace, color: '#98c379' },
  { tag: tags.strikethrough, textDecoration: 'line-through' },
]);

export function darkSlot(dark: boolean): Extension {
  return dark ? EditorView.theme({}, { dark: true }) : [];
}
export function highlightSlot(dark: boolean): Extension {
  return syntaxHighlighting(dark ? darkStyle : lightStyle);
}

const typewriterScroll = ViewPlugin.fromClass(
  class {
    update(u: ViewUpdate) {
      if (!u.selectionSet || !u.view.hasFocus) return;
      const view = u.view;
      requestAnimationFrame(() => {
        view.dispatch({ effects: EditorView.scrollIntoView(view.state.selection.main.head, { y: 'center' }) });
      });
    }
  },
);
export function typewriterSlot(on: boolean): Extension {
  return on ? [typewriterScroll, EditorView.contentAttributes.of({ style: 'padding-bottom: 50vh' })] : [];
}

/** The slots that follow the page's theme. */
export function themeEffects(dark: boolean): StateEffect<unknown>[] {
  return [slots.dark.reconfigure(darkSlot(dark)), slots.highlight.reconfigure(highlightSlot(dark))];
}

/** Every slot the host sets, for a state just created or taken back from the store. */
export function hostSlotEffects(dark: boolean, typewriter: boolean, links: LinkNames | null): StateEffect<unknown>[] {
  return [...themeEffects(dark), slots.typewriter.reconfigure(typewriterSlot(typewriter)), slots.links.reconfigure(linkNamesSlot(links))];
}

/** Documents longer than this get their Markdown colouring after they are shown. */
export const DEFERRED_LANGUAGE_CHARS = 256 * 1024;

/**
 * Colours the view's text for its file. Markdown is set at once (before the call returns) for
 * all but long notes; other languages load first. `current` tells whether this is still the
 * latest request for a view that still shows the file; an older one changes nothing.
 */
export async function applyLanguage(view: EditorView, filePath: string | null, current: () => boolean): Promise<void> {
  const name = languageFor(filePath);
  if (name === 'markdown') {
    // A long note is shown first and coloured a moment later, so opening it is never one long
    // task; the colouring then catches up in the background.
    if (view.state.doc.length > DEFERRED_LANGUAGE_CHARS) await new Promise((r) => setTimeout(r, 0));
    if (current()) view.dispatch({ effects: slots.language.reconfigure(markdownSet()) });
    return;
  }
  try {
    const lang = await loadLanguage(name);
    if (current()) view.dispatch({ effects: slots.language.reconfigure(lang) });
  } catch (e) {
    // The previous language stays; colouring is not worth an interruption.
    console.error('Loading a language mode failed:', e);
  }
}

const baseTheme = EditorView.theme({
  '&': { height: '100%', backgroundColor: 'transparent' },
  '.cm-scroller': { fontFamily: 'var(--font-mono)', fontSize: '1.1rem' },
  '.cm-content': { caretColor: 'var(--accent)' },
  // The caret and the active line already show focus; the page's focus ring would only draw a
  // stray edge along the clipped text box.
  '&.cm-focused': { outline: 'none' },
  '.cm-content:focus-visible': { boxShadow: 'none' },
  '&.cm-focused .cm-cursor, .cm-cursor': { borderLeftColor: 'var(--accent)' },
  '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection':
    { backgroundColor: 'var(--accent-light)' },
  '.cm-activeLine, .cm-activeLineGutter': { backgroundColor: 'var(--accent-light)' },
  '.cm-gutters': { backgroundColor: 'transparent', borderRight: '1px solid var(--border)', color: 'var(--text-secondary)' },
  '.cm-vellumly-highlight': { backgroundColor: 'var(--accent-light)', borderRadius: '3px' },
  '.cm-vellumly-callout-marker': { color: 'var(--accent)', fontWeight: 'bold' },
});

const wikilinks = wikilinkSource();

let shared: Extension | null = null;

/**
 * The one set of extensions every document state is built from, so a stored state can be shown
 * again in any editor and its slots swapped; updates go to whichever component owns the view.
 */
export function editorExtensions(): Extension {
  shared ??= [
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    history(),
    foldGutter(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    bracketMatching(),
    closeBrackets(),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    keymap.of([
      ...closeBracketsKeymap,
      ...defaultKeymap,
      ...searchKeymap,
      ...historyKeymap,
      ...foldKeymap,
      ...completionKeymap,
      { key: 'Tab', run: insertIndent, shift: indentLess },
    ]),
    slots.language.of([]),
    search({ top: true }),
    autocompletion({ override: [(context) => (context.state.facet(wikilinksEnabled) ? wikilinks(context) : null)] }),
    highlightSelectionMatches(),
    EditorView.lineWrapping,
    slots.typewriter.of([]),
    slots.links.of([]),
    EditorView.updateListener.of((u) => ownerOf(u.view)?.update(u)),
    EditorView.domEventHandlers({
      dragover: (e, view) => ownerOf(view)?.drop(e, view) ?? false,
      dragleave: (e, view) => ownerOf(view)?.drop(e, view) ?? false,
      drop: (e, view) => ownerOf(view)?.drop(e, view) ?? false,
    }),
    baseTheme,
    slots.dark.of([]),
    slots.highlight.of(highlightSlot(false)),
  ];
  return shared;
}
