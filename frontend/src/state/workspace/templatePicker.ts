// The "Insert Template" chooser: one request at a time; a newer one answers the older as
// cancelled.
import { writable } from 'svelte/store';

export interface TemplateRequest {
  names: string[];
  resolve: (name: string | null) => void;
}

export const templateRequest = writable<TemplateRequest | null>(null);
let current: TemplateRequest | null = null;

export function pickTemplate(names: string[]): Promise<string | null> {
  current?.resolve(null);
  return new Promise((resolve) => {
    current = {
      names,
      resolve: (name) => {
        current = null;
        templateRequest.set(null);
        resolve(name);
      },
    };
    templateRequest.set(current);
  });
}
