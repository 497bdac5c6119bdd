/* The C interface of the speech engine library (libparakeet.so), as this program calls it.
 *
 * Interface version 5. The program refuses a library whose parakeet_capi_abi_version() reports
 * another number: the signatures below are what it was verified against.
 *
 * Strings are NUL-terminated UTF-8. Samples are 32-bit float mono at 16,000 Hz.
 */
#ifndef PARAKEET_CAPI_H
#define PARAKEET_CAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARAKEET_CAPI_ABI_VERSION 5

typedef struct parakeet_capi_model parakeet_capi_model;

/* The interface version of the library. */
int32_t parakeet_capi_abi_version(void);

/* Loads a GGUF model; NULL when it cannot be loaded. */
parakeet_capi_model* parakeet_capi_load(const char* model_path);

/* Releases a model returned by parakeet_capi_load (never NULL). */
void parakeet_capi_free(parakeet_capi_model* model);

/* Releases a string returned by a transcribe call. */
void parakeet_capi_free_string(char* text);

/* The text of the last failure on this model, owned by the library; NULL when none. */
const char* parakeet_capi_last_error(parakeet_capi_model* model);

/* Transcribes samples; the caller owns the result until parakeet_capi_free_string. NULL on
 * failure. `sample_rate` is always 16000 and `flags` always 0. */
char* parakeet_capi_transcribe_pcm(parakeet_capi_model* model, const float* samples, int32_t n_samples,
                                   int32_t sample_rate, int32_t flags);

/* As parakeet_capi_transcribe_pcm, restricted to the target language. */
char* parakeet_capi_transcribe_pcm_lang(parakeet_capi_model* model, const float* samples, int32_t n_samples,
                                        int32_t sample_rate, int32_t flags, const char* target_lang);

#ifdef __cplusplus
}
#endif

#endif
