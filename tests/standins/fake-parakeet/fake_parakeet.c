/* A stand-in for the speech engine library, for tests: the seven entry points of
 * resources/parakeet_capi.h. Variants are built from this file with FAKE_PARAKEET_ABI (the
 * reported interface version) and FAKE_PARAKEET_NO_LANG (without the language entry point).
 *
 * Behaviour:
 * - parakeet_capi_load accepts a file that starts with "GGUF"; anything else gives NULL.
 * - a transcription answers "n=<count> sum=<checksum> lang=<language or none>", the checksum
 *   being FNV-1a (64-bit, lower-case hex) over the samples' bytes, so a test sees exactly which
 *   slice it was sent.
 *
 * Environment knobs, read at every call:
 *   FAKE_PARAKEET_LOG          append one line per call: "load <path>", "free", "transcribe <answer>"
 *   FAKE_PARAKEET_FAIL         transcriptions fail (NULL) with this text as the last error;
 *                              "-" fails with an empty last error
 *   FAKE_PARAKEET_FAIL_FIRST   only the first N transcriptions fail (with FAKE_PARAKEET_FAIL's text)
 *   FAKE_PARAKEET_FAIL_COUNT   only transcriptions of exactly this many samples fail
 *   FAKE_PARAKEET_TEXT         answer this text instead of the description
 *   FAKE_PARAKEET_STALL_MS     sleep this long in each transcription
 *   FAKE_PARAKEET_NO_READ      describe the count only, without reading the samples
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <pthread.h>

#ifndef FAKE_PARAKEET_ABI
#define FAKE_PARAKEET_ABI 5
#endif

#define EXPORT __attribute__((visibility("default")))

struct model {
  char last_error[256];
};

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
static long transcriptions = 0;

static void log_line(const char* what, const char* detail) {
  const char* file = getenv("FAKE_PARAKEET_LOG");
  if (!file || !*file) return;
  pthread_mutex_lock(&log_mutex);
  FILE* f = fopen(file, "a");
  if (f) {
    fprintf(f, "%s%s%s\n", what, detail ? " " : "", detail ? detail : "");
    fclose(f);
  }
  pthread_mutex_unlock(&log_mutex);
}

EXPORT int32_t parakeet_capi_abi_version(void) { return FAKE_PARAKEET_ABI; }

EXPORT void* parakeet_capi_load(const char* path) {
  log_line("load", path);
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  char magic[4] = {0};
  size_t got = fread(magic, 1, 4, f);
  fclose(f);
  if (got != 4 || memcmp(magic, "GGUF", 4) != 0) return NULL;
  return calloc(1, sizeof(struct model));
}

EXPORT void parakeet_capi_free(void* m) {
  log_line("free", NULL);
  free(m);
}

EXPORT void parakeet_capi_free_string(char* s) { free(s); }

EXPORT const char* parakeet_capi_last_error(void* m) { return m ? ((struct model*)m)->last_error : NULL; }

static char* transcribe(void* handle, const float* samples, int32_t n, int32_t rate, int32_t flags, const char* lang) {
  struct model* m = handle;
  const char* stall = getenv("FAKE_PARAKEET_STALL_MS");
  if (stall && *stall) {
    long ms = atol(stall);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }
  pthread_mutex_lock(&log_mutex);
  long index = transcriptions++;
  pthread_mutex_unlock(&log_mutex);
  const char* fail = getenv("FAKE_PARAKEET_FAIL");
  const char* fail_first = getenv("FAKE_PARAKEET_FAIL_FIRST");
  const char* fail_count = getenv("FAKE_PARAKEET_FAIL_COUNT");
  int failing = fail && *fail && (!fail_first || !*fail_first || index < atol(fail_first)) &&
                (!fail_count || !*fail_count || atol(fail_count) == (long)n);
  if (failing) {
    snprintf(m->last_error, sizeof m->last_error, "%s", strcmp(fail, "-") == 0 ? "" : fail);
    log_line("transcribe", "(failed)");
    return NULL;
  }
  char answer[256];
  const char* text = getenv("FAKE_PARAKEET_TEXT");
  if (text) {
    snprintf(answer, sizeof answer, "%s", text);
  } else if (getenv("FAKE_PARAKEET_NO_READ")) {
    snprintf(answer, sizeof answer, "n=%ld rate=%d flags=%d lang=%s", (long)n, rate, flags, lang ? lang : "none");
  } else {
    uint64_t h = 14695981039346656037ULL;
    const unsigned char* bytes = (const unsigned char*)samples;
    for (size_t i = 0; i < (size_t)n * sizeof(float); ++i) {
      h ^= bytes[i];
      h *= 1099511628211ULL;
    }
    snprintf(answer, sizeof answer, "n=%ld sum=%016llx lang=%s", (long)n, (unsigned long long)h, lang ? lang : "none");
  }
  log_line("transcribe", answer);
  return strdup(answer);
}

EXPORT char* parakeet_capi_transcribe_pcm(void* m, const float* samples, int32_t n, int32_t rate, int32_t flags) {
  return transcribe(m, samples, n, rate, flags, NULL);
}

#ifndef FAKE_PARAKEET_NO_LANG
EXPORT char* parakeet_capi_transcribe_pcm_lang(void* m, const float* samples, int32_t n, int32_t rate, int32_t flags,
                                               const char* lang) {
  return transcribe(m, samples, n, rate, flags, lang);
}
#endif
