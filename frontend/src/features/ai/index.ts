// The one doorway to the AI services: screens import from here, never the chat or embedding
// commands themselves.
export * from './target';
export * from './budget';
export * from './pace';
export * from './fit';
export * from './consent';
export * from './stream';
export * from './models';
export * from './semantic';
export * from './fingerprint';
export * from './reading';
