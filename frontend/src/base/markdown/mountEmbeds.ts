// Mounts a component into each embed placeholder of rendered HTML (saved views, task lists,
// charts), at most EMBED_LIMIT of them; the rest say why they stay empty.
import { mount, unmount, type Component } from 'svelte';
import { planEmbeds } from './embeds';

export interface EmbedProps<Deps, Context> {
  body: string;
  deps: Deps;
  context: Context;
}

export interface EmbedMounter {
  /** Unmounts what was mounted before, then mounts into the placeholders now inside root. */
  sync(root: ParentNode): void;
  destroy(): void;
}

export function createEmbedMounter<Deps, Context>(
  component: Component<EmbedProps<Deps, Context>>,
  selector: string,
  deps: Deps,
  context: Context,
): EmbedMounter {
  let mounted: Record<string, unknown>[] = [];
  const clear = () => {
    for (const instance of mounted) void unmount(instance);
    mounted = [];
  };
  return {
    sync(root) {
      clear();
      const targets = Array.from(root.querySelectorAll<HTMLElement>(selector));
      const plans = planEmbeds(targets.map((t) => t.getAttribute('data-body')));
      targets.forEach((target, i) => {
        const plan = plans[i];
        target.replaceChildren();
        if (!plan) return;
        if (plan.kind === 'overflow') {
          target.textContent = plan.text;
          return;
        }
        mounted.push(mount(component, { target, props: { body: plan.body, deps, context } }));
      });
    },
    destroy: clear,
  };
}
