/*
 * hashconst.h -- the fixed values of the archive name hash, kept with the
 * string helpers because the string hash (VStrHash) shares them and the
 * archive module sits above this one.
 *
 * Archive names are hashed with two running 32-bit values h and g:
 *     h = T[kind * 256 + c] ^ (h + g)
 *     g = c + h + g * VFILE_HASH_F + VFILE_HASH_E
 * starting from VFILE_HASH_INIT_H and VFILE_HASH_INIT_G.  The decipher
 * operation starts its running value at VFILE_HASH_INIT_G too, and the
 * library's string hash (VStrHash) borrows the same four values.
 *
 * These are format constants: every archive ever written depends on them,
 * so they never change.  docs/vla-format.md records how they were drawn.
 */
#ifndef VELLUM_STR_HASHCONST_H
#define VELLUM_STR_HASHCONST_H

#define VFILE_HASH_INIT_H 0x472862DBu /* initial h; the hash of the empty name */
#define VFILE_HASH_INIT_G 0x8396279Bu /* initial g; also the decipher start value */
#define VFILE_HASH_F 0x47E4E34Du      /* multiplier of g: odd, so g * F loses nothing */
#define VFILE_HASH_E 0x16F82BEFu      /* addend of g */

#endif /* VELLUM_STR_HASHCONST_H */
