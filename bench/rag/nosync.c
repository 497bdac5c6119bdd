/* Preloaded by `NOSYNC=1 bench/rag/run.sh N upsert`: flushes to disk return at once, so the
   upsert comparison measures both programs' own work rather than the disk's. */
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
