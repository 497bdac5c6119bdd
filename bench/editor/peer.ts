// The peers of the editor benchmark: a bare CodeMirror 6 editor and a bare TipTap editor, each
// holding the same text, with nothing of Vellumly around them.
import { EditorState } from '@codemirror/state';
import { EditorView, drawSelection, keymap } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { Editor } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import { Markdown } from 'tiptap-markdown';

function host(): HTMLElement {
  document.body.innerHTML = '';
  document.body.style.margin = '0';
  const el = document.createElement('div');
  el.style.cssText = 'height: 100vh; overflow: auto;';
  document.body.appendChild(el);
  return el;
}

(window as unknown as { peerBench: unknown }).peerBench = {
  codemirror(text: string): void {
    const view = new EditorView({
      parent: host(),
      state: EditorState.create({
        doc: text,
        extensions: [history(), drawSelection(), markdown(), EditorView.lineWrapping, keymap.of([...defaultKeymap, ...historyKeymap])],
      }),
    });
    view.dispatch({ selection: { anchor: text.length }, scrollIntoView: true });
    view.focus();
  },
  tiptap(text: string): void {
    const editor = new Editor({ element: host(), extensions: [StarterKit, Markdown.configure({ html: true })], content: text });
    editor.commands.focus('end');
  },
};
