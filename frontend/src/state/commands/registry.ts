// The command registry: every command the palette, shortcuts and controls can run.
import { writable, type Readable } from 'svelte/store';
import { errorText, notify } from '../../base/dialogs/service';

export type CommandContext = 'canvas' | 'note';

/** What a trigger tells the command: a toolbar button lends itself to anchor a menu. */
export interface RunContext {
  anchor?: HTMLElement | null;
}

export interface Command {
  id: string;
  title: string;
  run: (context?: RunContext) => unknown;
  when?: CommandContext;
  // Keys and buttons run it, but the palette does not offer it (closing a tab, switching a mode).
  inPalette?: false;
}

export interface CommandListing {
  id: string;
  label: string;
  canvasOnly?: true;
  noteOnly?: true;
}

export interface CommandRegistry {
  commands: Readable<Command[]>;
  register(command: Command): () => void;
  registerAll(list: readonly Command[]): () => void;
  run(id: string, context?: RunContext): boolean;
  get(id: string): Command | undefined;
  list(): CommandListing[];
}

export function createRegistry(): CommandRegistry {
  // Registrations by id; the newest one wins, and unregistering removes only its own entry.
  const entries = new Map<string, { command: Command; token: object }>();
  const store = writable<Command[]>([]);
  const publish = () => store.set([...entries.values()].map((e) => e.command));

  const fail = (e: unknown) => notify(errorText(e), { kind: 'error' });

  const registry: CommandRegistry = {
    commands: { subscribe: store.subscribe },
    register(command) {
      const token = {};
      entries.set(command.id, { command, token });
      publish();
      return () => {
        if (entries.get(command.id)?.token === token) {
          entries.delete(command.id);
          publish();
        }
      };
    },
    registerAll(list) {
      const offs = list.map((c) => registry.register(c));
      return () => offs.forEach((off) => off());
    },
    run(id, context) {
      const entry = entries.get(id);
      if (!entry) return false;
      try {
        const result = entry.command.run(context);
        if (result instanceof Promise) result.catch(fail);
      } catch (e) {
        fail(e);
      }
      return true;
    },
    get(id) {
      return entries.get(id)?.command;
    },
    list() {
      return [...entries.values()]
        .filter((e) => e.command.inPalette !== false)
        .map(({ command }) => ({
          id: command.id,
          label: command.title,
          ...(command.when === 'canvas' ? { canvasOnly: true as const } : {}),
          ...(command.when === 'note' ? { noteOnly: true as const } : {}),
        }));
    },
  };
  return registry;
}

export const commandRegistry = createRegistry();
