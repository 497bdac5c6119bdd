// A block the formatted view cannot show faithfully, kept exactly as written: shown as its source,
// read-only, and written back byte for byte.
import { Node } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import type { SerializerState } from './mdState';
import { RAW_SOURCE_NODE } from './splice';

export const RAW_SOURCE_TITLE = 'Kept exactly as written. Edit it in the Editor mode.';

export const RawSource = Node.create({
  name: RAW_SOURCE_NODE,
  group: 'block',
  atom: true,
  selectable: true,
  draggable: false,
  addAttributes() {
    return { source: { default: '', rendered: false } };
  },
  parseHTML() {
    return [
      {
        tag: 'div[data-raw-source]',
        getAttrs: (el: HTMLElement) => ({ source: el.querySelector('pre')?.textContent ?? el.textContent ?? '' }),
      },
    ];
  },
  renderHTML({ node }) {
    return [
      'div',
      { class: 'raw-source', 'data-raw-source': '', contenteditable: 'false', title: RAW_SOURCE_TITLE },
      ['pre', {}, String(node.attrs.source ?? '')],
    ];
  },
  renderText({ node }) {
    return String(node.attrs.source ?? '');
  },
  addStorage() {
    return {
      markdown: {
        serialize(state: SerializerState, node: PmNode) {
          state.text(String(node.attrs.source ?? ''), false);
          state.closeBlock(node);
        },
        parse: {},
      },
    };
  },
});
