// What an answer proposes: edit blocks for the note it was written for, file actions in agent
// mode, or nothing. Worked out once when the answer arrives and kept only while it is shown.
import { parseActionBlocks, type AgentAction } from '../changes/actions';
import { asksForChange, parseEditBlocks, parseEditBlocksBare, stripEditBlocks, type EditBlock } from '../changes/editBlocks';
import { inferEditsFromRewrite, looksLikeRewrite } from '../changes/infer';

export type Proposal =
  | { kind: 'edits'; blocks: EditBlock[]; path: string | null; prose: string }
  | { kind: 'draft' }
  | { kind: 'actions'; actions: AgentAction[]; prose: string; invalid: string[] }
  | { kind: 'invalid'; invalid: string[] };

export interface ProposalContext {
  scope: string;
  agent: boolean;
  /** The user's message the answer replies to. */
  question: string;
  /** The note the answer was written for, and its text then. */
  note: string;
  path: string | null;
}

export function proposalFor(answer: string, c: ProposalContext): Proposal | null {
  let blocks = parseEditBlocks(answer);
  let bare = false;
  if (blocks.length === 0 && c.scope === 'note' && !c.agent && asksForChange(c.question)) {
    blocks = parseEditBlocksBare(answer);
    bare = blocks.length > 0;
    if (blocks.length === 0) blocks = inferEditsFromRewrite(answer, c.note);
    if (blocks.length === 0 && looksLikeRewrite(answer, c.note)) return { kind: 'draft' };
  }
  if (blocks.length > 0) {
    return { kind: 'edits', blocks, path: c.path, prose: stripEditBlocks(answer, bare) };
  }
  if (!c.agent) return null;
  const parsed = parseActionBlocks(answer);
  if (parsed.actions.length > 0) return { kind: 'actions', actions: parsed.actions, prose: parsed.stripped, invalid: parsed.invalid };
  if (parsed.invalid.length > 0) return { kind: 'invalid', invalid: parsed.invalid };
  return null;
}
