// The lowest layer of the page: contract types and the path and file-kind rules. It imports
// nothing from the rest of the page, so every other folder may build on it.
export * from './types';
export * from './paths';
export * from './fileKinds';
export * from './records';
export * from './ai';
export * from './sync';
