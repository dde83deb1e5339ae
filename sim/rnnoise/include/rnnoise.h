/* The RNNoise 0.2 C API as the noise-reduction backend uses it: 480-sample frames at
   48 kHz in 16-bit sample scale, a state block of rnnoise_get_size() bytes that holds all
   its state inline, the voice probability as the result of processing a frame. */
#ifndef KOVA_RNNOISE_H
#define KOVA_RNNOISE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DenoiseState DenoiseState;
typedef struct RNNModel RNNModel;

int rnnoise_get_size(void);
int rnnoise_get_frame_size(void);
/* Initialises a state block in place for `model` (null: the built-in model); 0 on success. */
int rnnoise_init(DenoiseState* st, RNNModel* model);
DenoiseState* rnnoise_create(RNNModel* model);
void rnnoise_destroy(DenoiseState* st);
/* Denoises one frame (in and out may be the same buffer); returns the voice probability 0..1. */
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in);
RNNModel* rnnoise_model_from_filename(const char* filename);
void rnnoise_model_free(RNNModel* model);

#ifdef __cplusplus
}
#endif

#endif
