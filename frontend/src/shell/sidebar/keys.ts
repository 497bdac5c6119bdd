// Local-storage keys the Explorer owns (single values, read and written with readKey/writeKey).
export const EXPLORER_KEYS = {
  sort: 'vellumly-explorer-sort',
  fileType: 'vellumly-explorer-file-type',
  collapsed: 'vellumly-explorer-collapsed',
} as const;
