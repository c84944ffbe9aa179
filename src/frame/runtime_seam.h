/* The C run-time calls that the library makes, reached through one table so
 * that tests can fail an allocation or answer the lead-byte test for a code
 * page of their choice. Free of Windows headers. */
#ifndef PELMORA_FRAME_RUNTIME_SEAM_H
#define PELMORA_FRAME_RUNTIME_SEAM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuntimeApi {
    void *(*Allocate)(size_t bytes);   /* malloc */
    void (*Release)(void *block);      /* free */
    /* Nonzero when the byte is a lead byte of a double-byte character in
     * the active multibyte code page (_ismbblead). */
    int (*IsLeadByte)(unsigned int byte);
} RuntimeApi;

extern RuntimeApi g_runtimeApi;
extern const RuntimeApi kDefaultRuntimeApi;

#ifdef __cplusplus
}
#endif

#endif
