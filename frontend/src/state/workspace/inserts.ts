// The root's insert actions as pure rules: template placeholders, dates, template listings and
// the safe name and place of an inserted image.

const pad = (n: number) => String(n).padStart(2, '0');

/** YYYY-MM-DD in local time. */
export function localDate(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
/** HH:MM (24 h) in local time. */
export function localTime(d: Date): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function insertedDate(d: Date, withTime: boolean): string {
  return withTime ? `${localDate(d)} ${localTime(d)}` : localDate(d);
}

/** Every {{date}}, {{time}}, {{datetime}} and {{title}}, in local time. */
export function expandTemplate(text: string, date: Date, title: string | null): string {
  const values: Record<string, string> = {
    date: localDate(date),
    time: localTime(date),
    datetime: `${localDate(date)} ${localTime(date)}`,
    title: title ?? '',
  };
  return text.replace(/\{\{(date|time|datetime|title)\}\}/g, (_, key: string) => values[key]!);
}

const TEMPLATE_EXTENSIONS = /\.(md|markdown|txt)$/i;

export function templateNames(entries: readonly { name: string; isDir?: boolean; is_dir?: boolean }[]): string[] {
  return entries.filter((e) => !(e.isDir ?? e.is_dir) && TEMPLATE_EXTENSIONS.test(e.name)).map((e) => e.name);
}

/** The file name without its last extension (".md", ".markdown", ".txt" or any other). */
export function stemOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

/** A path with the home folder shown as "~". */
export function tildePath(path: string, home: string | null): string {
  if (!home) return path;
  const h = home.replace(/\/+$/, '');
  if (path === h) return '~';
  if (path.startsWith(h + '/')) return '~' + path.slice(h.length);
  return path;
}

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'avif'];
export const IMAGE_NAME_MAX = 64;
const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;

/** A name safe in any file system; throws for a name that names no file. */
export function safeImageName(raw: string): string {
  const name = raw.trim();
  if (name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\\')) {
    throw new Error(`Unsafe image filename: ${JSON.stringify(raw)}`);
  }
  let safe = name.replace(/[^A-Za-z0-9._-]/g, '_');
  if (!/^[A-Za-z0-9]/.test(safe)) {
    const rest = safe.replace(/^[._-]+/, '');
    safe = rest === '' ? 'image' : `img_${rest}`;
  }
  const beforeDot = safe.split('.')[0]!;
  if (RESERVED.test(beforeDot.toUpperCase())) safe = `img_${safe}`;
  if (safe.length > IMAGE_NAME_MAX) {
    const dot = safe.lastIndexOf('.');
    const ext = dot > 0 ? safe.slice(dot) : '';
    const stemLength = Math.max(1, IMAGE_NAME_MAX - ext.length);
    safe = safe.slice(0, stemLength) + ext;
  }
  return safe;
}

/** The name, or "-1", "-2", ... before its extension until no existing name (any case) has it. */
export function freeName(name: string, existing: Iterable<string>): string {
  const taken = new Set([...existing].map((n) => n.toLowerCase()));
  if (!taken.has(name.toLowerCase())) return name;
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let n = 1; ; n++) {
    const candidate = `${stem}-${n}${ext}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

export interface ImagePlace {
  folder: string; // "<note folder>/<note stem>.assets"
  stem: string;
}

/** Where a note's images go, joined with the note path's own separator. */
export function imagePlace(notePath: string): ImagePlace {
  const sep = notePath.includes('\\') && !notePath.includes('/') ? '\\' : '/';
  const cut = notePath.lastIndexOf(sep);
  const folder = cut >= 0 ? notePath.slice(0, cut) : '';
  const stem = stemOf(notePath.slice(cut + 1));
  return { folder: `${folder}${sep}${stem}.assets`, stem };
}

/** The Markdown that shows the stored image beside the note. */
export function imageMarkdown(stem: string, fileName: string): string {
  return `![${stemOf(fileName)}](<${stem}.assets/${fileName}>)`;
}
