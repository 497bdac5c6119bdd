// Study decks: the client of the study commands, deck generation, spacing and the tutor entry.
export * from './client';
export * from './leitner';
export * from './deck';
export * from './tutor';
export * from './review';
