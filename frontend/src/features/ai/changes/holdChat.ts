// An applied action opens or activates the file it wrote, and the assistant follows the active
// tab to that file's chat. The chat where the action was applied stays on screen until the user
// moves on, so its "Applied" is not whisked away the moment it shows.
import type { AgentUiOps } from './applyAction';

export interface ChatHold {
  /** The action is about to change the active tab. */
  begin(): void;
  /** The action's tab change is over (also after a failure). */
  end(): void;
}

/** The same operations, with the tab-changing ones wrapped in `hold`. */
export function holdingChat(ui: AgentUiOps, hold: ChatHold): AgentUiOps {
  const wrap = <A extends unknown[], R>(fn: (...args: A) => Promise<R>) =>
    async (...args: A): Promise<R> => {
      hold.begin();
      try {
        return await fn(...args);
      } finally {
        hold.end();
      }
    };
  const review = ui.reviewEditInNote?.bind(ui);
  return {
    ...ui,
    open: wrap((path: string) => ui.open(path)),
    ...(review ? { reviewEditInNote: wrap(review) } : {}),
  };
}
