/* Test controls of the stand-in RNNoise library (not part of RNNoise's API). */
#ifndef KOVA_RNNOISE_STANDIN_H
#define KOVA_RNNOISE_STANDIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* The next `creates` calls of rnnoise_create and the next `inits` calls of rnnoise_init fail. */
void rnnoise_standin_fail_next(int creates, int inits);

#ifdef __cplusplus
}
#endif

#endif
