// The assistant's conversations in the chat-history database, always with bound parameters.
import type { Database } from '../../base/bridge';
import { NEW_CHAT_TITLE } from './chat';

export interface SessionRow {
  id: string;
  document_path: string;
  title: string;
  created_at: string;
  updated_at: string;
}
export interface MessageRow {
  id: string;
  session_id: string;
  role: 'user' | 'assistant';
  content: string;
  ordinal: number;
}

const uuid = (): string => crypto.randomUUID();

export class ChatSessionStore {
  constructor(readonly db: Database) {}

  listSessions(key: string): Promise<SessionRow[]> {
    return this.db.select<SessionRow>('SELECT * FROM chat_sessions WHERE document_path = $1 ORDER BY updated_at DESC, created_at DESC', [key]);
  }

  async createSession(key: string): Promise<SessionRow> {
    const id = uuid();
    await this.db.execute('INSERT INTO chat_sessions (id, document_path, title, updated_at) VALUES ($1, $2, $3, CURRENT_TIMESTAMP)', [id, key, NEW_CHAT_TITLE]);
    const rows = await this.db.select<SessionRow>('SELECT * FROM chat_sessions WHERE id = $1', [id]);
    const row = rows[0];
    if (!row) throw new Error('The new chat session was not stored.');
    return row;
  }

  async renameSession(id: string, title: string): Promise<void> {
    await this.db.execute('UPDATE chat_sessions SET title = $1 WHERE id = $2', [title.trim() || NEW_CHAT_TITLE, id]);
  }

  async deleteSession(id: string): Promise<void> {
    await this.db.execute('DELETE FROM chat_messages WHERE session_id = $1', [id]);
    await this.db.execute('DELETE FROM chat_sessions WHERE id = $1', [id]);
  }

  async clearMessages(id: string): Promise<void> {
    await this.db.execute('DELETE FROM chat_messages WHERE session_id = $1', [id]);
  }

  async clearAllForKey(key: string): Promise<void> {
    await this.db.execute('DELETE FROM chat_messages WHERE session_id IN (SELECT id FROM chat_sessions WHERE document_path = $1)', [key]);
    await this.db.execute('DELETE FROM chat_sessions WHERE document_path = $1', [key]);
  }

  loadMessages(id: string): Promise<MessageRow[]> {
    return this.db.select<MessageRow>('SELECT * FROM chat_messages WHERE session_id = $1 ORDER BY ordinal ASC', [id]);
  }

  async addMessage(sessionId: string, role: 'user' | 'assistant', content: string, ordinal: number): Promise<string> {
    const id = uuid();
    await this.db.execute('INSERT INTO chat_messages (id, session_id, role, content, ordinal) VALUES ($1, $2, $3, $4, $5)', [id, sessionId, role, content, ordinal]);
    return id;
  }

  async touchSession(id: string): Promise<void> {
    await this.db.execute('UPDATE chat_sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = $1', [id]);
  }

  /** The most recent session of a key, or a new one; concurrent opens of one key share the work. */
  #opening = new Map<string, Promise<{ session: SessionRow; messages: MessageRow[] }>>();
  openLatest(key: string): Promise<{ session: SessionRow; messages: MessageRow[] }> {
    let running = this.#opening.get(key);
    if (!running) {
      running = (async () => {
        const [latest] = await this.listSessions(key);
        if (latest) return { session: latest, messages: await this.loadMessages(latest.id) };
        return { session: await this.createSession(key), messages: [] };
      })().finally(() => this.#opening.delete(key));
      this.#opening.set(key, running);
    }
    return running;
  }
}

export function nextOrdinal(messages: { ordinal: number }[]): number {
  return messages.length ? Math.max(...messages.map((m) => m.ordinal)) + 1 : 0;
}
