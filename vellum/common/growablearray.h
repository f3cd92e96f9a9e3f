/*
 * growablearray.h -- a growable array of plain elements in the memory
 * manager.
 *
 * The array is constructed empty and frees its storage when destroyed.
 * Appending n elements first makes room for count + n: the capacity becomes
 * count + n rounded up to a multiple of the step.  The step is the
 * granularity; with granularity 0 it is 256 for a need of 256 or more (the
 * granularity then stays 256 for good), else the largest power of two not
 * above the need.  The storage is resized in place when the manager can
 * (VMEM_NO_MOVE); otherwise a new block is taken, the elements copied and
 * the old block freed.  Blocks carry the element type's tag name and line -2.
 *
 * Elements are copied as bytes: T must be a plain record.  Growth takes
 * memory with VMemAlloc, which ends the process rather than fail, so no
 * member fails or sets a last error.  Any growth may move the storage:
 * pointers into `data` (those Append, Add and Grow return included) hold
 * only until the next call that adds.  No lock: an array that several
 * threads share is guarded by its owner.
 */
#ifndef VELLUM_COMMON_GROWABLEARRAY_H
#define VELLUM_COMMON_GROWABLEARRAY_H

#include "vellum/mem/mem.h"
#include "vellum/str/str.h"

/* The tag name of an element type: a type-descriptor name in the form
 * ".?AUNAME@@" for records (VMEM_TYPE_TAG), or the name of a basic type.
 * Specialise VTypeTag for every element type an array is made of. */
template <typename T> struct VTypeTag;
template <> struct VTypeTag<char> { static const char *Name() { return "char"; } };
template <> struct VTypeTag<unsigned char> { static const char *Name() { return "unsigned char"; } };
template <> struct VTypeTag<int> { static const char *Name() { return "int"; } };
template <> struct VTypeTag<unsigned int> { static const char *Name() { return "unsigned int"; } };

#define VMEM_TYPE_TAG(TYPE)                                         \
    template <> struct VTypeTag<TYPE> {                             \
        static const char *Name() { return ".?AU" #TYPE "@@"; }     \
    }

#define VMEM_LINE_TYPE (-2)

template <typename T> struct GrowableArray {
    DWORD capacity;
    DWORD count;
    T *data;
    DWORD granularity;

    /* Empty, holding no memory; a granularity of 0 takes the automatic
     * step.  Destroying the array frees its storage. */
    GrowableArray() : capacity(0), count(0), data(NULL), granularity(0) {}
    explicit GrowableArray(DWORD step) : capacity(0), count(0), data(NULL), granularity(step) {}
    ~GrowableArray() { Release(); }
    GrowableArray(const GrowableArray &) = delete;
    GrowableArray &operator=(const GrowableArray &) = delete;

    /* Element i, unchecked: i must be below count. */
    T &operator[](DWORD i) { return data[i]; }
    const T &operator[](DWORD i) const { return data[i]; }

    /* Makes sure count + n elements fit, growing by the step rule above;
     * count stays as it is. */
    void Reserve(DWORD n) {
        DWORD need = count + n;
        if (need <= capacity)
            return;
        DWORD step = granularity;
        if (step == 0) {
            if (need >= 256) {
                step = 256;
                granularity = 256;
            } else {
                step = 1;
                while (step * 2 <= need)
                    step *= 2;
            }
        }
        SetCapacity((need + step - 1) / step * step);
    }

    /* Resizes the storage to exactly newCapacity elements, keeping the
     * first of them; count is cut to it. */
    void SetCapacity(DWORD newCapacity) {
        const char *tag = VTypeTag<T>::Name();
        DWORD bytes = newCapacity * (DWORD)sizeof(T);
        T *moved = NULL;
        if (data != NULL)
            moved = (T *)VMemReAlloc(data, bytes, tag, VMEM_LINE_TYPE, VMEM_NO_MOVE);
        if (moved == NULL) {
            moved = (T *)VMemAlloc(bytes, tag, VMEM_LINE_TYPE, 0);
            DWORD keep = count < newCapacity ? count : newCapacity;
            if (data != NULL) {
                if (keep)
                    VMemCopy(moved, data, keep * (DWORD)sizeof(T));
                VMemFree(data, tag, VMEM_LINE_TYPE, 0);
            }
        }
        data = moved;
        capacity = newCapacity;
        if (count > newCapacity)
            count = newCapacity;
    }

    /* Appends n elements copied from items; returns the first of them. */
    T *Append(const T *items, DWORD n) {
        Reserve(n);
        T *at = data + count;
        /* The compiler's own copy, so that appending one element (Add) is
         * a store rather than two calls. */
        if (n)
            __builtin_memcpy(at, items, n * (DWORD)sizeof(T));
        count += n;
        return at;
    }

    /* Appends one element; returns it. */
    T *Add(const T &item) { return Append(&item, 1); }

    /* Appends n uninitialised elements; returns the first of them. */
    T *Grow(DWORD n) {
        Reserve(n);
        T *at = data + count;
        count += n;
        return at;
    }

    /* Empties the array, keeping its storage. */
    void Clear() { count = 0; }

    /* Frees the storage: the array is empty and holds no memory. */
    void Release() {
        if (data != NULL)
            VMemFree(data, VTypeTag<T>::Name(), VMEM_LINE_TYPE, 0);
        data = NULL;
        capacity = 0;
        count = 0;
    }
};

#endif /* VELLUM_COMMON_GROWABLEARRAY_H */
