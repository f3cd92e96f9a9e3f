/*
 * resources.h -- the table of embedded resources that
 * cmake/gen_resources.py writes for a POSIX binary.
 */
#ifndef VELLUM_OS_POSIX_RESOURCES_H
#define VELLUM_OS_POSIX_RESOURCES_H

typedef struct VOSRESOURCE {
    unsigned typeId;        /* numeric type, when typeName is NULL */
    const char *typeName;   /* upper-case string type, or NULL */
    unsigned nameId;        /* numeric name, when nameName is NULL */
    const char *nameName;   /* upper-case string name, or NULL */
    unsigned language;
    const unsigned char *data;
    unsigned size;
} VOSRESOURCE;

/* Defined by the generated source of a binary that carries resources; a
 * binary without resources leaves it undefined (weak). */
extern "C" const VOSRESOURCE *VOsEmbeddedResources(unsigned *count) __attribute__((weak));

#endif /* VELLUM_OS_POSIX_RESOURCES_H */
