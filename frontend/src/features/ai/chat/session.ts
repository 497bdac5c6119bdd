// Opening, making or choosing a chat takes a trip to the database; a question sent meanwhile
// waits for every such trip, so it goes to the chat on screen rather than the one being left.
export class SessionChanges {
  private last: Promise<void> = Promise.resolve();

  /** Records one change and hands it back. */
  track(work: Promise<void>): Promise<void> {
    this.last = Promise.all([this.last, work]).then(() => undefined);
    return work;
  }

  /** Resolves once no change is running, including ones begun while waiting. */
  async settled(): Promise<void> {
    let seen: Promise<void>;
    do {
      seen = this.last;
      await seen;
    } while (seen !== this.last);
  }
}
