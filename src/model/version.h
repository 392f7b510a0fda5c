/* Version of the library: 0.10.3. */
#ifndef ROZUZ_MODEL_VERSION_H
#define ROZUZ_MODEL_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Compare the parts as integers, major first: 0.10.3 is later than 0.9.9. */
int tarn_version_major(void);
int tarn_version_minor(void);
int tarn_version_micro(void);

#ifdef __cplusplus
}
#endif

#endif
