// The built-in emoji table, its search and the recent list shared by both editors.

import { STORAGE_KEYS } from '../../state/settings/keys';
import { readKey, writeKey } from '../../state/settings/store';

export type EmojiCategory =
  | 'Smileys' | 'Gestures' | 'People' | 'Hearts' | 'Animals'
  | 'Food' | 'Activity' | 'Travel' | 'Objects' | 'Symbols';

export interface Emoji {
  char: string;
  name: string;
  /** Space-separated lower-case words. */
  keywords: string;
  category: EmojiCategory;
}

export const EMOJI_CATEGORIES: readonly EmojiCategory[] = [
  'Smileys', 'Gestures', 'People', 'Hearts', 'Animals', 'Food', 'Activity', 'Travel', 'Objects', 'Symbols',
];

export const RECENT_EMOJI_LIMIT = 24;
export const RECENT_LABEL = 'Recent';
export const NO_MATCH_TEXT = 'No emoji match.';
export const SEARCH_PLACEHOLDER = 'Search emoji...';

type Row = readonly [char: string, name: string, keywords: string];

// Keywords avoid words that would make a search land in an unrelated entry ("heart" only on
// hearts, "due" only on the calendar that marks a task's due date).
const TABLE: Readonly<Record<EmojiCategory, readonly Row[]>> = {
  Smileys: [
    ['😀', 'grinning', 'happy face joy'],
    ['😃', 'smiley', 'happy face glad'],
    ['😄', 'smile', 'happy face pleased'],
    ['😁', 'grin', 'happy teeth beam'],
    ['😆', 'laughing', 'laugh happy haha'],
    ['😅', 'sweat smile', 'relief nervous phew'],
    ['🤣', 'rofl', 'laugh floor funny'],
    ['😂', 'joy', 'tears laugh funny'],
    ['🙂', 'slight smile', 'calm fine okay'],
    ['😉', 'wink', 'flirt hint playful'],
    ['😊', 'blush', 'shy pleased warm'],
    ['😍', 'heart eyes', 'love crush adore'],
    ['😘', 'kiss', 'love affection'],
    ['😜', 'stuck out tongue wink', 'silly joke crazy'],
    ['🤔', 'thinking', 'hmm ponder consider'],
    ['🤨', 'raised eyebrow', 'doubt skeptical suspicious'],
    ['😐', 'neutral', 'meh blank indifferent'],
    ['😴', 'sleeping', 'tired sleep zzz'],
    ['😎', 'sunglasses', 'cool confident'],
    ['🤩', 'star struck', 'amazed excited wow'],
    ['🥳', 'partying', 'celebrate birthday hooray'],
    ['😭', 'sob', 'cry sad tears'],
    ['😤', 'triumph', 'proud angry huff'],
    ['😱', 'scream', 'fear shock horror'],
    ['😳', 'flushed', 'embarrassed surprised'],
    ['🤯', 'exploding head', 'mind blown shocked'],
    ['😬', 'grimace', 'awkward tense oops'],
    ['🙄', 'rolling eyes', 'annoyed whatever'],
    ['😏', 'smirk', 'sly smug'],
    ['🤗', 'hugging', 'hug embrace warm'],
  ],
  Gestures: [
    ['👍', 'thumbs up', 'yes approve like agree'],
    ['👎', 'thumbs down', 'no dislike disagree'],
    ['👌', 'ok hand', 'fine perfect okay'],
    ['✌️', 'victory', 'peace two'],
    ['🤞', 'crossed fingers', 'luck hope wish'],
    ['🤟', 'love you gesture', 'rock sign'],
    ['🤙', 'call me', 'shaka phone hang loose'],
    ['👋', 'wave', 'hello bye greeting'],
    ['🙏', 'pray', 'please thanks hope'],
    ['👏', 'clap', 'applause bravo praise'],
    ['🙌', 'raised hands', 'celebrate hooray praise'],
    ['💪', 'muscle', 'strong flex power'],
    ['👉', 'point right', 'this next direction'],
    ['👈', 'point left', 'this back direction'],
    ['👆', 'point up', 'above direction'],
    ['👇', 'point down', 'below direction'],
    ['✋', 'raised hand', 'stop halt five'],
    ['🤝', 'handshake', 'deal agreement meeting'],
    ['✍️', 'writing hand', 'write sign note'],
  ],
  People: [
    ['👀', 'eyes', 'look see watch'],
    ['🧠', 'brain', 'mind smart think'],
    ['👶', 'baby', 'child newborn'],
    ['🧑‍💻', 'technologist', 'developer coder computer'],
    ['🕵️', 'detective', 'spy investigate sleuth'],
    ['🦸', 'superhero', 'hero power'],
    ['🧑‍🏫', 'teacher', 'school professor lesson'],
  ],
  Hearts: [
    ['❤️', 'red heart', 'love like'],
    ['🧡', 'orange heart', 'love care'],
    ['💛', 'yellow heart', 'love friendship'],
    ['💚', 'green heart', 'love nature'],
    ['💙', 'blue heart', 'love trust'],
    ['💜', 'purple heart', 'love compassion'],
    ['🖤', 'black heart', 'love dark'],
    ['🤍', 'white heart', 'love pure'],
    ['💔', 'broken heart', 'sad loss'],
    ['💕', 'two hearts', 'love affection'],
    ['✨', 'sparkles', 'shine magic new'],
    ['🔥', 'fire', 'hot lit flame'],
    ['⭐', 'star', 'favourite rating'],
    ['🌟', 'glowing star', 'shine special'],
    ['💯', 'hundred', 'perfect score full'],
  ],
  Animals: [
    ['🐶', 'dog', 'puppy pet'],
    ['🐱', 'cat', 'kitten pet'],
    ['🦊', 'fox', 'clever animal'],
    ['🐻', 'bear', 'animal teddy'],
    ['🐼', 'panda', 'bear animal'],
    ['🐨', 'koala', 'animal australia'],
    ['🦁', 'lion', 'king animal brave'],
    ['🐸', 'frog', 'animal green'],
    ['🐵', 'monkey', 'animal ape'],
    ['🦄', 'unicorn', 'magic fantasy'],
    ['🐝', 'bee', 'insect honey busy'],
    ['🦋', 'butterfly', 'insect pretty change'],
    ['🐢', 'turtle', 'slow animal'],
  ],
  Food: [
    ['🍎', 'apple', 'fruit red'],
    ['🍌', 'banana', 'fruit yellow'],
    ['🍓', 'strawberry', 'fruit berry'],
    ['🍕', 'pizza', 'food slice'],
    ['🍔', 'burger', 'food hamburger'],
    ['🌮', 'taco', 'food mexican'],
    ['🍣', 'sushi', 'food fish japanese'],
    ['🍩', 'donut', 'sweet doughnut'],
    ['🍪', 'cookie', 'sweet biscuit'],
    ['🎂', 'cake', 'birthday sweet'],
    ['☕', 'coffee', 'drink hot cafe'],
    ['🍵', 'tea', 'drink hot green'],
    ['🍺', 'beer', 'drink pub'],
    ['🥂', 'clink', 'toast cheers drink'],
  ],
  Activity: [
    ['⚽', 'soccer', 'football sport ball'],
    ['🏀', 'basketball', 'sport ball hoop'],
    ['🎮', 'game', 'video controller play'],
    ['🎯', 'target', 'goal aim bullseye'],
    ['🏆', 'trophy', 'win award prize'],
    ['🥇', 'gold medal', 'first win award'],
    ['🎨', 'art', 'paint palette design'],
    ['🎵', 'music', 'note song'],
    ['🎸', 'guitar', 'music instrument rock'],
    ['🎉', 'party popper', 'celebrate tada'],
    ['🎊', 'confetti', 'celebrate party'],
  ],
  Travel: [
    ['🚀', 'rocket', 'launch space ship'],
    ['✈️', 'airplane', 'flight travel plane'],
    ['🚗', 'car', 'drive vehicle'],
    ['🚲', 'bike', 'bicycle cycle ride'],
    ['🏠', 'house', 'home building'],
    ['🌍', 'globe', 'world earth planet'],
    ['🗺️', 'map', 'travel world atlas'],
    ['📍', 'pin', 'location place'],
    ['🏝️', 'island', 'holiday beach vacation'],
    ['🌈', 'rainbow', 'colour weather'],
  ],
  Objects: [
    ['💡', 'bulb', 'idea light'],
    ['🔑', 'key', 'password unlock'],
    ['🔒', 'lock', 'secure private'],
    ['📌', 'pushpin', 'pin important'],
    ['📎', 'paperclip', 'attach clip'],
    ['📝', 'memo', 'note write'],
    ['📅', 'calendar', 'date schedule due'],
    ['📆', 'tear calendar', 'date month'],
    ['⏰', 'alarm', 'clock time wake'],
    ['☎️', 'phone', 'telephone call'],
    ['💻', 'laptop', 'computer work'],
    ['📱', 'mobile', 'smartphone cell'],
    ['🔖', 'bookmark', 'save mark'],
    ['📚', 'books', 'read study library'],
    ['✅', 'check', 'done yes complete'],
    ['❌', 'cross', 'no wrong cancel'],
    ['⚠️', 'warning', 'caution alert'],
    ['🔗', 'link', 'chain url'],
    ['🔍', 'search', 'find magnify'],
    ['🛠️', 'tools', 'fix build repair'],
    ['⚙️', 'gear', 'settings cog'],
    ['🧩', 'puzzle', 'piece fit'],
    ['🚩', 'flag', 'mark milestone'],
  ],
  Symbols: [
    ['➡️', 'right arrow', 'next forward'],
    ['⬅️', 'left arrow', 'back previous'],
    ['⬆️', 'up arrow', 'increase above'],
    ['⬇️', 'down arrow', 'decrease below'],
    ['🔁', 'repeat', 'recurring loop again'],
    ['🔺', 'red triangle up', 'priority highest'],
    ['🔻', 'red triangle down', 'decrease drop'],
    ['⏫', 'fast up', 'priority high'],
    ['⏬', 'fast down', 'priority lowest'],
    ['❓', 'question', 'ask help what'],
    ['❗', 'exclamation', 'important alert'],
    ['➕', 'plus', 'add more'],
    ['➖', 'minus', 'remove less'],
    ['✳️', 'asterisk', 'star mark'],
    ['💬', 'speech', 'comment chat talk'],
    ['💭', 'thought', 'think idea bubble'],
    ['🆗', 'ok', 'okay fine'],
    ['🆕', 'new', 'fresh latest'],
  ],
};

export const EMOJI: readonly Emoji[] = EMOJI_CATEGORIES.flatMap((category) =>
  TABLE[category].map(([char, name, keywords]) => ({ char, name, keywords, category })),
);

/** Entries whose name or keywords contain the trimmed, lower-cased query; empty shows all. */
export function searchEmoji(query: string, table: readonly Emoji[] = EMOJI): Emoji[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...table];
  return table.filter((e) => e.name.includes(q) || e.keywords.includes(q));
}

export interface EmojiGroup {
  label: string;
  entries: Emoji[];
}

/** What the picker shows: "Recent" first for an empty query, then each category that matched. */
export function emojiGroups(query: string, recent: readonly string[]): EmojiGroup[] {
  const groups: EmojiGroup[] = [];
  if (query.trim() === '' && recent.length > 0) {
    const byChar = new Map(EMOJI.map((e) => [e.char, e]));
    groups.push({
      label: RECENT_LABEL,
      entries: recent.map((c) => byChar.get(c) ?? { char: c, name: c, keywords: '', category: 'Symbols' }),
    });
  }
  const matches = searchEmoji(query);
  for (const category of EMOJI_CATEGORIES) {
    const entries = matches.filter((e) => e.category === category);
    if (entries.length > 0) groups.push({ label: category, entries });
  }
  return groups;
}

/** The stored recent list; anything unreadable counts as empty and non-strings are dropped. */
export function readRecentEmoji(storage?: Storage | null): string[] {
  const raw = storage === undefined ? readKey(STORAGE_KEYS.emojiRecent) : readKey(STORAGE_KEYS.emojiRecent, storage);
  if (raw === null) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return [];
    return parsed.filter((v): v is string => typeof v === 'string').slice(0, RECENT_EMOJI_LIMIT);
  } catch {
    return [];
  }
}

/** Puts char first, drops its older copy, keeps the newest entries. */
export function withRecent(list: readonly string[], char: string): string[] {
  return [char, ...list.filter((c) => c !== char)].slice(0, RECENT_EMOJI_LIMIT);
}

export function recordRecentEmoji(char: string, storage?: Storage | null): string[] {
  const next = withRecent(readRecentEmoji(storage), char);
  const text = JSON.stringify(next);
  if (storage === undefined) writeKey(STORAGE_KEYS.emojiRecent, text);
  else writeKey(STORAGE_KEYS.emojiRecent, text, storage);
  return next;
}
